// The show models through the reflective interface: the unit's twelve
// descriptors in the registry's order, the models' attribute tables, every
// attribute under the operation codes, construction from wrapped entities,
// and setup and render called as function attributes.
#include "ShowFixture.h"

#include "Qel/Exception.h"
#include "Qel/GenericIf.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"

namespace ShowTest {
namespace {

using namespace IgmpCapiModel;
using Qel::GenericIf;
using Qel::QelType;
using Result = Qel::Ptr<GenericIf const>;

// Wraps plain values in the order given, which must be the callee's argument order. Wrapping goes
// by the static type, so a descriptor has to be passed as uint32_t, not int.
template <typename... Ts>
GenericIf::Args args(Ts const&... values) {
  return GenericIf::Args{Qel::genericIfOf(values)...};
}

// The wrapper comes from the object's own descriptor, so it carries the dynamic type rather than
// Entity.
Result wrapEntity(Qel::Entity const* e) { return e->fwkType()->genericIf(static_cast<Qel::Entity const*>(e)); }
Result wrapModel(Qel::PtrInterface const* m) { return m->fwkType()->genericIf(m, false); }

// A result as "<type>" (a wrapped null as "<none>") with "+flag" when it
// carries the flag, "null" for no result, or the kind of error raised.
std::string outcome(std::function<Result()> const& f) {
  // Only these two exception types become text; any other leaves outcome and fails the test that
  // called it.
  try {
    Result const r = f();
    if (!r) return "null";
    std::string text;
    // A wrapped null is itself a non-null result, so it passes the check above and has to be
    // recognised here. Entity wrappers show it by an empty string form, the other pointer wrappers
    // by a null object.
    if (auto const* e = dynamic_cast<Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity> const*>(r.ptr())) {
      text = e->strRep().stringValue().empty() ? "<none>" : std::string("<") + e->type()->name + ">";
    } else if (auto const* o =
                   dynamic_cast<Qel::GenericIfImpl::GenericIfPtrInterface<Qel::PtrInterface> const*>(r.ptr())) {
      text = o->object() ? std::string("<") + o->type()->name + ">" : "<none>";
    } else {
      text = r->strRep().stringValue();
    }
    return r->flag() ? text + "+flag" : text;
  } catch (Qel::OpNotSupportedException const&) {
    return "unsupported";
  } catch (Qel::TypeException const&) {
    return "type error";
  }
}

TEST(ShowReflection, TheUnitRegistersItsTwelveTypesInItsOrder) {
  std::vector<std::string> registered;
  for (QelType const* t : Qel::typeNodes()) {
    std::string const name = t->name;
    // The prefix is 15 characters long, hence substr(15). The filter is needed because the
    // registry may hold types of other units, and collecting in registry order lets the comparison
    // below check order as well as names.
    if (name.rfind("IgmpCapiModel::", 0) == 0) registered.push_back(name.substr(15));
  }
  EXPECT_EQ(registered, (std::vector<std::string>{"IgmpGroup", "ShowIpIgmpGroups", "IgmpMemGrp", "IgmpMembership",
                                                  "IgmpGroupSource", "IgmpGroups", "ShowIpIgmpMembership",
                                                  "IgmpMemIntf", "IgmpGroupDetail", "ShowIpIgmpInterface",
                                                  "IgmpInterfaces", "IgmpInterface"}));
}

// name: value type [arguments]
std::vector<std::string> attributesOf(QelType const* t) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < t->attrCount; ++i) {
    Qel::QelAttr const& a = t->attrs[i];
    std::string line = std::to_string(a.id) + " " + a.name + ": " + a.valueType->name;
    // The argument list may be absent altogether; otherwise it ends at an entry whose argName is
    // null. For setup of the membership model this yields "132 setup: void intf/Velto::IntfId
    // grp/Velto::IpGenAddr".
    for (Qel::QelCtorArg const* arg = a.ctorArgs; arg && arg->argName; ++arg) {
      line += std::string(" ") + arg->argName + "/" + arg->typeName;
    }
    out.push_back(line);
    // Checked inside the helper, so every attribute listed through it also has its owner verified.
    EXPECT_EQ(a.ownerType, t);
  }
  return out;
}

TEST(ShowReflection, DescriptorsOfTheThreeModels) {
  struct Case {
    QelType const* type;
    size_t size;
    // The number of constructor arguments. The same number of leading attributes must be the
    // inputs.
    uint32_t inputs;
    std::vector<std::string> attrs;
  };
  // In each model the ids run on from 130 without a gap: inputs first, then capiModel, setup and
  // render. Adding an input therefore moves the ids after it; the groups model has three inputs,
  // so its capiModel is 133.
  std::vector<Case> const cases = {
      {&ShowIpIgmpGroups::_qelType,
       sizeof(ShowIpIgmpGroups),
       3,
       {"130 gmpStatus: Routing::Gmp::Quipu::Status", "131 igmpQuipuStatus: Igmp::Quipu::Status",
        "132 ipStatus: Ip::Status", "133 capiModel: IgmpCapiModel::IgmpGroups",
        "134 setup: void detail/bool intfId/Velto::IntfId grpAddr/Velto::IpAddr",
        "135 render: void fd/U32 fmt/U32 detail/bool intfId/Velto::IntfId grpAddr/Velto::IpAddr"}},
      {&ShowIpIgmpInterface::_qelType,
       sizeof(ShowIpIgmpInterface),
       6,
       {"130 gmpStatus: Routing::Gmp::Quipu::Status", "131 igmpQuipuStatus: Igmp::Quipu::Status",
        "132 igmpConfig: Routing::Igmp::Config", "133 igmpStatus: Routing::Igmp::Status",
        "134 ipStatus: Ip::Status", "135 mfibVrfConfig: Routing::Multicast::Fib::VrfConfig",
        "136 capiModel: IgmpCapiModel::IgmpInterfaces", "137 setup: void intfFilter/Velto::IntfId",
        "138 render: void fd/U32 fmt/U32 intf/Velto::IntfId"}},
      {&ShowIpIgmpMembership::_qelType,
       sizeof(ShowIpIgmpMembership),
       1,
       {"130 gmpQuipuStatus: Routing::Gmp::Quipu::Status", "131 capiModel: IgmpCapiModel::IgmpMembership",
        "132 setup: void intf/Velto::IntfId grp/Velto::IpGenAddr",
        "133 render: void fd/U32 fmt/U32 intf/Velto::IntfId grp/Velto::IpGenAddr"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.type->name);
    EXPECT_EQ(Qel::typeNode(c.type->name), c.type);
    EXPECT_EQ(c.type->size, c.size);
    EXPECT_EQ(c.type->baseType, &Qel::PtrInterface::_qelType);
    EXPECT_EQ(c.type->ctorArgCount(), c.inputs);
    // Constructor argument i has to match attribute i in name and type, which ties the order of
    // fromCtorArgs to the order of the attribute table.
    for (uint32_t i = 0; i < c.inputs; ++i) {
      EXPECT_STREQ(c.type->ctorArgs[i].argName, c.type->attrs[i].name);
      EXPECT_STREQ(c.type->ctorArgs[i].typeName, c.type->attrs[i].valueType->name);
    }
    EXPECT_EQ(attributesOf(c.type), c.attrs);
    EXPECT_FALSE(c.type->genericIfIterator || c.type->genericIfIteratorKey || c.type->genericIfNotifiee);
  }
}

// One membership and the group record for the same group and interface, so that a groups model has
// exactly one group to show.
struct Reflection : ShowFixture {
  World w;
  void SetUp() override {
    ShowFixture::SetUp();
    w.member("10.1.1.1", "224.1.1.1", "Ethernet1", GmpQ::filterModeInclude);
    w.group("224.1.1.1", "Ethernet1", Gmp::Igmp::filterModeInclude, kNow, 0, "10.0.0.2");
  }
  // A groups model made through the reflective constructor.
  Result groupsModel() {
    // The arguments follow the descriptor's order: gmpStatus, igmpQuipuStatus, ipStatus.
    return ShowIpIgmpGroups::_qelType.fromCtorArgs(
        GenericIf::Args{wrapEntity(w.gmp.ptr()), wrapEntity(w.igmp.ptr()), wrapEntity(w.ipStatus.ptr())});
  }
};

TEST_F(Reflection, EveryAttributeUnderEveryCode) {
  Result const model = groupsModel();
  // The void pointer is taken back as PtrInterface first and only then cast down to the model,
  // since a direct cast from void would skip any adjustment between the two addresses.
  auto* const groups = static_cast<ShowIpIgmpGroups*>(static_cast<Qel::PtrInterface*>(
      model->voidPtrIs(&ShowIpIgmpGroups::_qelType)));
  EXPECT_EQ(groups->gmpStatus(), w.gmp);
  // Runs one operation by attribute name. In this test code 0 reads, 1 writes and 8 calls; value
  // points to the new object for a write and to the argument list for a call.
  auto op = [&](char const* attr, uint32_t code, void* value = nullptr) {
    return outcome([&] { return model->attributeOp(attr, code, nullptr, value); });
  };
  EXPECT_EQ(op("gmpStatus", 0), "<Routing::Gmp::Quipu::Status>+flag") << "inputs are read-only";
  EXPECT_EQ(op("igmpQuipuStatus", 0), "<Igmp::Quipu::Status>+flag");
  EXPECT_EQ(op("ipStatus", 0), "<Ip::Status>+flag");
  // Unlike the inputs, capiModel comes back without "+flag", in keeping with its being writable
  // further down.
  EXPECT_EQ(op("capiModel", 0), "<none>") << "no tree before the first setup";
  for (char const* input : {"gmpStatus", "igmpQuipuStatus", "ipStatus"}) {
    for (uint32_t code : {1u, 2u, 3u, 8u}) EXPECT_EQ(op(input, code), "unsupported") << input << " " << code;
  }
  // Code 1 is left out because writing is supported here; it is exercised below.
  for (uint32_t code : {2u, 3u, 5u, 8u}) EXPECT_EQ(op("capiModel", code), "unsupported") << code;
  for (char const* fn : {"setup", "render"}) {
    for (uint32_t code : {0u, 1u, 2u}) EXPECT_EQ(op(fn, code), "unsupported") << fn << " " << code;
  }

  // setup called: the tree is there, readable with the caller's flag.
  GenericIf::Args setupArgs = args(true, intf("Ethernet1"), ip("224.1.1.1"));
  // The argument list is passed by address, so it must outlive the call. A void function gives no
  // result, which outcome reports as "null".
  EXPECT_EQ(op("setup", 8, &setupArgs), "null");
  ASSERT_TRUE(groups->capiModel());
  EXPECT_EQ(groups->capiModel()->groupMap().members(), 1u);
  EXPECT_TRUE(groups->capiModel()->groupIteratorConst()->groupDetail()) << "detail mode";
  EXPECT_EQ(op("capiModel", 0), "<IgmpCapiModel::IgmpGroups>");
  // The third argument, grpAddr, is left out: a short list raises a type error and is not filled
  // with defaults.
  GenericIf::Args wrongArgs = args(true, intf("Ethernet1"));
  EXPECT_THROW(model->attributeOp("setup", 8, nullptr, &wrongArgs), Qel::TypeException);

  // capiModel written: another tree, or none; a tree of another type is refused.
  Qel::Ptr<IgmpGroups> const other = igmpGroupsFactory();
  // The value travels as a void pointer, so it has to be converted to PtrInterface before it loses
  // its type; the attribute finds the real type at run time.
  EXPECT_EQ(op("capiModel", 1, static_cast<Qel::PtrInterface*>(other.ptr())), "null");
  EXPECT_EQ(groups->capiModel(), other);
  Qel::Ptr<IgmpMembership> const wrong = igmpMembershipFactory();
  EXPECT_EQ(op("capiModel", 1, static_cast<Qel::PtrInterface*>(wrong.ptr())), "type error");
  // A refused write leaves the previous tree in place.
  EXPECT_EQ(groups->capiModel(), other);
  // A null value is a valid write and clears the tree, which also sets up the render check that
  // follows.
  EXPECT_EQ(op("capiModel", 1, nullptr), "null");
  EXPECT_FALSE(groups->capiModel());

  // render called: the output on the descriptor.
  TestSupport::Capture out;
  GenericIf::Args renderArgs = args(uint32_t(out.fd()), cliprint::formatJson, false, IntfId(), IpAddr());
  EXPECT_EQ(op("render", 8, &renderArgs), "null");
  // capiModel was cleared just before, so this output shows that render fills its own tree and
  // needs no earlier call to setup.
  EXPECT_EQ(Json::parse(out.text())["groupList"][0]["groupAddress"], "224.1.1.1");

  // An attribute id the model does not have is not handled by its hook.
  Qel::QelAttr const probe{"probe", 136, &ShowIpIgmpGroups::_qelType, nullptr, nullptr, nullptr, nullptr, 0};
  // Starts false, so that a true value afterwards can only have been set by the hook.
  bool notHandled = false;
  // The hook is called directly, since a lookup by name would not find the probe. Its id 136 is
  // the first one past render's 135.
  EXPECT_FALSE(ShowIpIgmpGroups::_qelType.genericIfAttributeOp(groups, false, GenericIf::AttributeOp{&probe, 0},
                                                                nullptr, nullptr, &notHandled));
  EXPECT_TRUE(notHandled);
}

TEST_F(Reflection, ConstructionFromWrappedEntities) {
  auto made = [](QelType const& type, GenericIf::Args const& a) {
    return outcome([&] { return type.fromCtorArgs(a); });
  };
  EXPECT_EQ(outcome([&] { return groupsModel(); }), "<IgmpCapiModel::ShowIpIgmpGroups>");
  // A wrapper that exists but holds no entity, as opposed to Result(), which is no wrapper at all.
  Result const nullEntity = Qel::GenericIfImpl::GenericIfPtrInterface<Qel::Entity>::make(nullptr, false);
  // A null argument and a wrapped null entity are missing inputs.
  EXPECT_EQ(made(ShowIpIgmpMembership::_qelType, GenericIf::Args{Result()}), "<IgmpCapiModel::ShowIpIgmpMembership>");
  // The empty wrapper stands in second place among five real entities: a missing input still needs
  // its position in the list, or the later ones would shift to the wrong types.
  EXPECT_EQ(made(ShowIpIgmpInterface::_qelType,
                 GenericIf::Args{wrapEntity(w.gmp.ptr()), nullEntity, wrapEntity(w.config.ptr()),
                                 wrapEntity(w.igmpStatus.ptr()), wrapEntity(w.ipStatus.ptr()), wrapEntity(w.vrfs.ptr())}),
            "<IgmpCapiModel::ShowIpIgmpInterface>");
  // An entity of another type, a value, too few or too many arguments.
  EXPECT_EQ(made(ShowIpIgmpMembership::_qelType, GenericIf::Args{wrapEntity(w.igmp.ptr())}), "type error");
  // The count is right here, so the refusal comes from the argument being a number and not an
  // entity.
  EXPECT_EQ(made(ShowIpIgmpMembership::_qelType, args(5u)), "type error");
  // An empty list is refused although a single null argument is accepted: inputs may be null, but
  // their number must match.
  EXPECT_EQ(made(ShowIpIgmpMembership::_qelType, GenericIf::Args{}), "type error");
  // Both entities have the right type, so only the surplus argument can cause the error.
  EXPECT_EQ(made(ShowIpIgmpMembership::_qelType, GenericIf::Args{wrapEntity(w.gmp.ptr()), wrapEntity(w.gmp.ptr())}),
            "type error");

  Result const m = ShowIpIgmpMembership::_qelType.fromCtorArgs(GenericIf::Args{nullEntity});
  auto* const membership = static_cast<ShowIpIgmpMembership*>(static_cast<Qel::PtrInterface*>(
      m->voidPtrIs(&ShowIpIgmpMembership::_qelType)));
  EXPECT_FALSE(membership->gmpQuipuStatus());
  // An input that is missing still reads as a wrapped null with the flag, so a reader gets a
  // result object and not a null one.
  EXPECT_EQ(outcome([&] { return m->attributeOp("gmpQuipuStatus", 0); }), "<none>+flag");
  // m keeps the model alive while the raw pointer is wrapped a second time. wrapModel passes false
  // for the flag, so no "+flag" is expected.
  EXPECT_EQ(outcome([&] { return wrapModel(membership); }), "<IgmpCapiModel::ShowIpIgmpMembership>");
}

}  // namespace
}  // namespace ShowTest
