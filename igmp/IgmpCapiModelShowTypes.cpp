// Descriptors and reflective glue of the three show models (registered with
// the output types, IgmpCapiModelTypes.cpp).
//
//   attribute   code  effect
//   an input    0     the input entity, wrapped with the flag set (null when
//                     the model has none)
//   capiModel   0     the output tree's root, wrapped with the caller's flag
//               1     capiModelIs: `args` is the new root as a
//                     Qel::PtrInterface* (null clears it)
//   setup       8     setup with the function arguments
//   render      8     render with the function arguments
// Any other code raises Qel::OpNotSupportedException; an attribute id the
// model does not have is reported as not handled. genericIfFromCtorArgs
// takes the inputs as wrapped entities (a null argument, or a wrapped null
// entity, gives a null input; an entity of another type is a type error).
#include "igmp/IgmpCapiModelShow.h"

#include "igmp/IgmpCapiModelGlue.h"
#include <utility>

#include "Ip/Status.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Type.h"
#include "Routing/MfibVrfConfig.h"
#include "igmp/IgmpConfigEntities.h"
#include "igmp/IgmpConfigReflect.h"
#include "igmp/IgmpConfigStatus.h"
#include "igmp/IgmpStatusEntity.h"
#include "services/Routing/GmpStatus.h"

namespace IgmpCapiModel {

namespace {

using namespace Routing::Igmp::reflect;
using Qel::QelAttr;
using Qel::QelCtorArg;
using Qel::QelType;

// ---- arguments ----

// Constructor argument `i` as an entity of type T: null for a null argument
// or a wrapped null entity.
template <typename T>
Qel::Ptr<T const> entityArg(GenericIf::Args const& args, size_t i) {
  GenericIf const* const arg = args[i].ptr();
  // A wrapped null entity carries the base type Qel::Entity and not T, so it has to be caught
  // here, before voidPtrIs is asked for a T.
  if (!arg || arg->type() == &Qel::Entity::_qelType) return nullptr;
  return Qel::Ptr<T const>(static_cast<T const*>(static_cast<Qel::Entity*>(arg->voidPtrIs(&T::_qelType))));
}

// Expands the types and the indexes in step, so the input at position k of the type list is read
// from args[k]. The order of Inputs therefore has to be the order of the descriptor's constructor
// arguments; a swap would still compile.
template <typename... Inputs, size_t... I>
std::tuple<Qel::Ptr<Inputs const>...> entityArgs(QelType const* type, GenericIf::Args const& args,
                                                 std::index_sequence<I...>) {
  // Has to come before the expansion, because entityArg indexes args without a bound check of its
  // own. The expected count comes from the descriptor and not from Inputs, so the two lists must
  // also have the same length.
  if (args.size() != type->ctorArgCount()) {
    Qel::GenericIfImpl::detail::throwArgCount(type->name, type->ctorArgCount(), args.size());
  }
  return {entityArg<Inputs>(args, I)...};
}

// The model the factory makes from the wrapped input entities.
template <auto factory, typename... Inputs>
Result fromInputs(QelType const* type, GenericIf::Args const& args, bool flag) {
  // The index sequence runs from 0 to one less than the number of inputs, for example 0, 1, 2 for
  // the groups model. The tuple is then moved into the factory call, so the references are passed
  // on rather than copied, and the caller's flag affects only the final wrapping.
  auto inputs = entityArgs<Inputs...>(type, args, std::index_sequence_for<Inputs...>());
  Qel::Ptr<Qel::PtrInterface> made(std::apply(factory, std::move(inputs)));
  return Qel::GenericIfImpl::GenericIfPtrInterface<Qel::PtrInterface>::make(std::move(made), flag);
}

// ---- rows ----

template <auto Get>
Result input(ClassOf<Get>& model, bool, Op const& op, void*, void*) {
  // Calls the getter through the member pointer and widens the result to Qel::Entity, so one
  // template serves inputs of different types. The caller's flag is left unnamed because it plays
  // no part here.
  return wrapEntity(op, static_cast<Qel::Entity const*>((model.*Get)().ptr()), true);
}

// One handler for both directions of the root attribute. Whatever is not opRead is taken as a
// write, which relies on the kReadWrite in the model's row to keep other codes out. The root's
// type is deduced from the getter, so a model needs no extra template argument.
template <typename Model>
Result capiModel(Model& model, bool flag, Op const& op, void*, void* args) {
  using Root = typename std::remove_cvref_t<decltype(model.capiModel())>::element_type;
  if (op.code == GenericIf::opRead) return wrapEntity(op, static_cast<Qel::PtrInterface const*>(model.capiModel().ptr()), flag);
  auto* const object = static_cast<Qel::PtrInterface*>(args);
  // The static_cast below checks nothing at run time, so the type has to be tested first. Types
  // derived from Root pass, and a null object skips the test because it has no type to ask for.
  if (object && !object->fwkType()->derivesFrom(&Root::_qelType)) {
    Qel::GenericIfImpl::throwTypeException(object->fwkType());
  }
  model.capiModelIs(Qel::Ptr<Root>(static_cast<Root*>(object)));
  return nullptr;
}

// A function attribute: its arguments (types Args) unwrapped and handed to
// `call`.
template <typename Model, auto call, typename... Args>
Result function(Model& model, bool, Op const&, void*, void* args) {
  // The tuple gives each argument a place to live until the call returns. Args must thus be plain,
  // default-constructible value types, in the order of the attribute's argument list. The first
  // apply fills the places through pointers, the second passes them to the call, and the null
  // result stands for a function that returns nothing.
  std::tuple<Args...> values{};
  std::apply([&](Args&... v) { Qel::GenericIfImpl::unwrapFunctionArgs(argsAt(args), &v...); }, values);
  std::apply([&](Args&... v) { call(model, v...); }, values);
  return nullptr;
}

using U32 = unsigned int;

namespace _qel_IgmpCapiModel_ShowIpIgmpGroups {
using M = ShowIpIgmpGroups;
// A lambda without captures can be a template argument, so `function` is instantiated for exactly
// this call and needs no stored pointer or state.
constexpr auto setupFn = [](M& m, bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr) {
  m.setup(detail, intfId, grpAddr);
};
// Takes fd and fmt ahead of the arguments that setup has. This order has to agree with the type
// list in the row below and with kGroupsRenderArgs, since arguments are matched by position.
constexpr auto renderFn = [](M& m, U32 fd, U32 fmt, bool detail, Velto::IntfId intfId, Velto::IpAddr grpAddr) {
  m.render(fd, fmt, detail, intfId, grpAddr);
};
// Each row ties an attribute id to the operations it admits and to its handler. The inputs are
// kRead, so they are fixed at construction as far as this interface goes, while capiModel can also
// be replaced.
Row<M> const kRows[] = {
    {M::gmpStatusAttrId, kRead, &input<&M::gmpStatus>},
    {M::igmpQuipuStatusAttrId, kRead, &input<&M::igmpQuipuStatus>},
    {M::ipStatusAttrId, kRead, &input<&M::ipStatus>},
    {M::capiModelAttrId, kReadWrite, &capiModel<M>},
    {M::setupAttrId, kCall, &function<M, setupFn, bool, Velto::IntfId, Velto::IpAddr>},
    {M::renderAttrId, kCall, &function<M, renderFn, U32, U32, bool, Velto::IntfId, Velto::IpAddr>},
};
}  // namespace _qel_IgmpCapiModel_ShowIpIgmpGroups

namespace _qel_IgmpCapiModel_ShowIpIgmpInterface {
using M = ShowIpIgmpInterface;
constexpr auto setupFn = [](M& m, Velto::IntfId intfFilter) { m.setup(intfFilter); };
constexpr auto renderFn = [](M& m, U32 fd, U32 fmt, Velto::IntfId intf) { m.render(fd, fmt, intf); };
Row<M> const kRows[] = {
    {M::gmpStatusAttrId, kRead, &input<&M::gmpStatus>},
    {M::igmpQuipuStatusAttrId, kRead, &input<&M::igmpQuipuStatus>},
    {M::igmpConfigAttrId, kRead, &input<&M::igmpConfig>},
    {M::igmpStatusAttrId, kRead, &input<&M::igmpStatus>},
    {M::ipStatusAttrId, kRead, &input<&M::ipStatus>},
    {M::mfibVrfConfigAttrId, kRead, &input<&M::mfibVrfConfig>},
    {M::capiModelAttrId, kReadWrite, &capiModel<M>},
    {M::setupAttrId, kCall, &function<M, setupFn, Velto::IntfId>},
    {M::renderAttrId, kCall, &function<M, renderFn, U32, U32, Velto::IntfId>},
};
}  // namespace _qel_IgmpCapiModel_ShowIpIgmpInterface

namespace _qel_IgmpCapiModel_ShowIpIgmpMembership {
using M = ShowIpIgmpMembership;
// The address may be taken by reference because it refers to an element of the tuple in
// `function`, which outlives the call.
constexpr auto setupFn = [](M& m, Velto::IntfId intf, Velto::IpGenAddr const& grp) { m.setup(intf, grp); };
constexpr auto renderFn = [](M& m, U32 fd, U32 fmt, Velto::IntfId intf, Velto::IpGenAddr const& grp) {
  m.render(fd, fmt, intf, grp);
};
// IpGenAddr is listed as a value here although the lambdas take a reference: the list names what
// `function` stores, and a tuple of references could not be created empty and filled later.
Row<M> const kRows[] = {
    {M::gmpQuipuStatusAttrId, kRead, &input<&M::gmpQuipuStatus>},
    {M::capiModelAttrId, kReadWrite, &capiModel<M>},
    {M::setupAttrId, kCall, &function<M, setupFn, Velto::IntfId, Velto::IpGenAddr>},
    {M::renderAttrId, kCall, &function<M, renderFn, U32, U32, Velto::IntfId, Velto::IpGenAddr>},
};
}  // namespace _qel_IgmpCapiModel_ShowIpIgmpMembership

// ---- descriptors ----

// Attribute flag words, by kind.
constexpr uint32_t kInputAttr = 0x582002ffu;     // a constant reference to an entity
constexpr uint32_t kRootAttr = 0xb92002ffu;      // the owned output tree, settable
constexpr uint32_t kFunctionAttr = 0x101000ffu;  // a function attribute

// These are addresses of static objects and hence constants, so the attribute tables that use them
// do not depend on the order in which source files are initialized.
QelType const* const kGmpStatus = &Routing::Gmp::Quipu::Status::_qelType;
QelType const* const kIgmpQuipuStatus = &Igmp::Quipu::Status::_qelType;
QelType const* const kIpStatus = &Ip::Status::_qelType;
QelType const* const kVoid = &Qel::_qelType_void;

// Argument lists name their types as text, which the compiler does not compare with the real
// types. Sharing one constant keeps the spelling the same across the lists.
constexpr char const* kGmpStatusName = "Routing::Gmp::Quipu::Status";
constexpr char const* kIgmpQuipuStatusName = "Igmp::Quipu::Status";
constexpr char const* kIpStatusName = "Ip::Status";

// The empty last entry ends the list. The order is the one in which fromInputs takes the
// arguments: gmpStatus is args[0], igmpQuipuStatus args[1] and ipStatus args[2].
QelCtorArg const kGroupsInputs[] = {
    {"gmpStatus", kGmpStatusName}, {"igmpQuipuStatus", kIgmpQuipuStatusName}, {"ipStatus", kIpStatusName}, {}};
QelCtorArg const kGroupsSetupArgs[] = {
    {"detail", "bool"}, {"intfId", "Velto::IntfId"}, {"grpAddr", "Velto::IpAddr"}, {}};
QelCtorArg const kGroupsRenderArgs[] = {{"fd", "U32"},
                                        {"fmt", "U32"},
                                        {"detail", "bool"},
                                        {"intfId", "Velto::IntfId"},
                                        {"grpAddr", "Velto::IpAddr"},
                                        {}};
// Six inputs in the order of the type list given to fromInputs further down. Changing one list
// means changing the other: igmpConfig, for instance, is args[2] and is read there as a
// Routing::Igmp::Config.
QelCtorArg const kInterfaceInputs[] = {{"gmpStatus", kGmpStatusName},
                                       {"igmpQuipuStatus", kIgmpQuipuStatusName},
                                       {"igmpConfig", "Routing::Igmp::Config"},
                                       {"igmpStatus", "Routing::Igmp::Status"},
                                       {"ipStatus", kIpStatusName},
                                       {"mfibVrfConfig", "Routing::Multicast::Fib::VrfConfig"},
                                       {}};
QelCtorArg const kInterfaceSetupArgs[] = {{"intfFilter", "Velto::IntfId"}, {}};
QelCtorArg const kInterfaceRenderArgs[] = {{"fd", "U32"}, {"fmt", "U32"}, {"intf", "Velto::IntfId"}, {}};
// The single input has the same type as gmpStatus in the other two models, under a different
// attribute name.
QelCtorArg const kMembershipInputs[] = {{"gmpQuipuStatus", kGmpStatusName}, {}};
QelCtorArg const kMembershipSetupArgs[] = {{"intf", "Velto::IntfId"}, {"grp", "Velto::IpGenAddr"}, {}};
QelCtorArg const kMembershipRenderArgs[] = {
    {"fd", "U32"}, {"fmt", "U32"}, {"intf", "Velto::IntfId"}, {"grp", "Velto::IpGenAddr"}, {}};

#define OWN(Type) (&Type::_qelType)
// Builds the text name and the id from the same token, so the two cannot drift apart. The three
// null fields are the key type, the key name and the argument list, none of which an input has.
#define INPUT(Model, attr, type) {#attr, Model::attr##AttrId, OWN(Model), type, nullptr, nullptr, nullptr, kInputAttr}
#define ROOT(Model, Root) {"capiModel", Model::capiModelAttrId, OWN(Model), OWN(Root), nullptr, nullptr, nullptr, kRootAttr}
// The type field holds the result type, here void, and the argument list goes in the last field
// before the flags.
#define FUNCTION(Model, attr, args) {#attr, Model::attr##AttrId, OWN(Model), kVoid, nullptr, nullptr, args, kFunctionAttr}

// Describes the attributes, while kRows above performs the operations on them. A new attribute
// needs an entry in both: without a row its id would be reported as not handled.
QelAttr const kGroupsAttrs[] = {
    INPUT(ShowIpIgmpGroups, gmpStatus, kGmpStatus),
    INPUT(ShowIpIgmpGroups, igmpQuipuStatus, kIgmpQuipuStatus),
    INPUT(ShowIpIgmpGroups, ipStatus, kIpStatus),
    ROOT(ShowIpIgmpGroups, IgmpGroups),
    FUNCTION(ShowIpIgmpGroups, setup, kGroupsSetupArgs),
    FUNCTION(ShowIpIgmpGroups, render, kGroupsRenderArgs),
};
QelAttr const kInterfaceAttrs[] = {
    INPUT(ShowIpIgmpInterface, gmpStatus, kGmpStatus),
    INPUT(ShowIpIgmpInterface, igmpQuipuStatus, kIgmpQuipuStatus),
    INPUT(ShowIpIgmpInterface, igmpConfig, &Routing::Igmp::Config::_qelType),
    INPUT(ShowIpIgmpInterface, igmpStatus, &Routing::Igmp::Status::_qelType),
    INPUT(ShowIpIgmpInterface, ipStatus, kIpStatus),
    INPUT(ShowIpIgmpInterface, mfibVrfConfig, &Routing::Multicast::Fib::VrfConfig::_qelType),
    ROOT(ShowIpIgmpInterface, IgmpInterfaces),
    FUNCTION(ShowIpIgmpInterface, setup, kInterfaceSetupArgs),
    FUNCTION(ShowIpIgmpInterface, render, kInterfaceRenderArgs),
};
QelAttr const kMembershipAttrs[] = {
    INPUT(ShowIpIgmpMembership, gmpQuipuStatus, kGmpStatus),
    ROOT(ShowIpIgmpMembership, IgmpMembership),
    FUNCTION(ShowIpIgmpMembership, setup, kMembershipSetupArgs),
    FUNCTION(ShowIpIgmpMembership, render, kMembershipRenderArgs),
};

#undef OWN
#undef INPUT
#undef ROOT
#undef FUNCTION

// A show model's descriptor: no walks and no notifiee.
constexpr QelType showModel(char const* name, uint32_t size, QelAttr const* attrs, uint32_t count,
                            QelCtorArg const* inputs, QelType::FromCtorArgsFn fromCtorArgs,
                            QelType::AttributeOpFn attributeOp) {
  // Only the first two hooks are given, so the walk hooks keep their defaults. The function is
  // constexpr because the constinit descriptors below are built with it.
  return glue::countedDescriptor(name, size, attrs, count, inputs, glue::Hooks{fromCtorArgs, attributeOp});
}

#define ATTRIBUTE_OP(Type) IGMP_CAPI_ATTRIBUTE_OP(Type)

}  // namespace

// constinit guarantees that the descriptor is complete before any constructor runs at load time.
// The registration in IgmpCapiModelTypes.cpp relies on this, as the order of such constructors
// across source files is not defined.
constinit QelType const ShowIpIgmpGroups::_qelType = showModel(
    "IgmpCapiModel::ShowIpIgmpGroups", sizeof(ShowIpIgmpGroups), kGroupsAttrs, uint32_t(std::size(kGroupsAttrs)),
    kGroupsInputs,
    &fromInputs<&showIpIgmpGroupsFactory, Routing::Gmp::Quipu::Status, Igmp::Quipu::Status, Ip::Status>,
    ATTRIBUTE_OP(ShowIpIgmpGroups));
// The types after the factory must follow both the factory's parameters and kInterfaceInputs,
// position by position.
constinit QelType const ShowIpIgmpInterface::_qelType =
    showModel("IgmpCapiModel::ShowIpIgmpInterface", sizeof(ShowIpIgmpInterface), kInterfaceAttrs,
              uint32_t(std::size(kInterfaceAttrs)), kInterfaceInputs,
              &fromInputs<&showIpIgmpInterfaceFactory, Routing::Gmp::Quipu::Status, Igmp::Quipu::Status,
                          Routing::Igmp::Config, Routing::Igmp::Status, Ip::Status,
                          Routing::Multicast::Fib::VrfConfig>,
              ATTRIBUTE_OP(ShowIpIgmpInterface));
constinit QelType const ShowIpIgmpMembership::_qelType =
    showModel("IgmpCapiModel::ShowIpIgmpMembership", sizeof(ShowIpIgmpMembership), kMembershipAttrs,
              uint32_t(std::size(kMembershipAttrs)), kMembershipInputs,
              &fromInputs<&showIpIgmpMembershipFactory, Routing::Gmp::Quipu::Status>,
              ATTRIBUTE_OP(ShowIpIgmpMembership));

#undef ATTRIBUTE_OP

}  // namespace IgmpCapiModel
