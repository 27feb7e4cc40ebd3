// The type registry, built-in descriptors, the reflective wrappers and the
// entity base's reflective attributes.
#include <gtest/gtest.h>

#include "Gmp/QuerierConfig.h"
#include "Qel/Entity.h"
#include "Qel/Exception.h"
#include "Qel/GenericIfImpl.h"
#include "Qel/Time.h"
#include "Qel/Trace.h"
#include "Qel/Type.h"
#include "Velto/IntfId.h"

namespace {

using Qel::GenericIf;
using Qel::Ptr;
using Qel::QelType;
using Qel::String;

// Checks the descriptor registry, reflective wrappers, entity links, exceptions, clocks and
// tracing. A descriptor's genericIf(), or genericIfOf(), puts a value into a counted GenericIf,
// and genericValue(), voidPtrIs() or the unwrap helpers take it out again, throwing TypeException
// when the requested type does not fit. Entities are wrapped by pointer, so the wrapper shares
// ownership with the caller. The registry and the clock functions are process-wide, so the tests
// that change them put them back before they end.
TEST(TypeRegistryTest, RegistersOncePerNameAndUnregisters) {
  static QelType const first{"Test::Registered", 4, nullptr, nullptr, 0, nullptr, 0xffff, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Same name at another address, so the checks below can tell which descriptor the registry
  // holds. Both are static because the registry hands back the very pointers it was given, which
  // must therefore stay valid.
  static QelType const second = first;
  EXPECT_EQ(Qel::typeNodeIs(&first), &first);
  EXPECT_EQ(Qel::typeNodeIs(&first), &first);
  EXPECT_EQ(Qel::typeNodeIs(&second), &first);  // the name is taken
  EXPECT_EQ(Qel::typeNode("Test::Registered"), &first);
  Qel::typeNodeDel(&second);  // not the registered one: nothing
  EXPECT_EQ(Qel::typeNode("Test::Registered"), &first);
  // Frees the name again, so that the test can run twice in one process.
  Qel::typeNodeDel(&first);
  EXPECT_EQ(Qel::typeNode("Test::Registered"), nullptr);
  EXPECT_THROW(Qel::typeNodeIs(nullptr), Qel::RangeException);
}

TEST(GenericIfTest, BuiltinWrappersHoldCopiesAndCheckTypes) {
  unsigned int const seven = 7;
  Ptr<GenericIf const> w = Qel::Builtin<unsigned int>::_qelType.genericIf(&seven);
  EXPECT_EQ(w->type(), &Qel::Builtin<unsigned int>::_qelType);
  EXPECT_EQ(Qel::genericValue<unsigned int>(*w), 7u);
  EXPECT_EQ(w->strRep(), String("7"));
  EXPECT_THROW(w->voidPtrIs(&Qel::Builtin<bool>::_qelType), Qel::TypeException);
  // A null value pointer yields a wrapper around the type's default, false here, and not a null
  // wrapper.
  EXPECT_EQ(Qel::genericValue<bool>(*Qel::Builtin<bool>::_qelType.genericIf(nullptr)), false);
  // The text form of a string carries quotes, which parsing strips: the five characters 'a b'
  // become the three of a b.
  Ptr<GenericIf const> parsed = Qel::Builtin<String>::_qelType.fromStrRep(String("'a b'"));
  EXPECT_EQ(Qel::genericValue<String>(*parsed), String("a b"));
  EXPECT_EQ(Qel::genericValue<Velto::IntfId>(*Qel::genericIfOf(*Velto::IntfId::parse("Ethernet4"))),
            *Velto::IntfId::parse("Ethernet4"));
  EXPECT_THROW(Qel::_qelType_void.genericIf(nullptr), Qel::OpNotSupportedException);
}

TEST(GenericIfTest, UnwrappingChecksCountAndTypes) {
  GenericIf::Args args{Qel::genericIfOf(3u), Qel::genericIfOf(true)};
  unsigned int u = 0;
  bool b = false;
  Qel::GenericIfImpl::unwrapMutatorArgs(args, &u, &b);
  EXPECT_EQ(u, 3u);
  EXPECT_TRUE(b);
  // Two arguments for one destination: the count must match exactly.
  EXPECT_THROW(Qel::GenericIfImpl::unwrapMutatorArgs(args, &u), Qel::TypeException);
  // The count fits here, but the destinations are swapped, so the unsigned 3 would have to go into
  // a bool. No conversion is tried.
  EXPECT_THROW(Qel::GenericIfImpl::unwrapFunctionArgs(args, &b, &u), Qel::TypeException);
  EXPECT_NO_THROW(Qel::GenericIfImpl::unwrapFunctionArgs(GenericIf::Args{}));
  // Constructor arguments follow the type's list.
  Qel::Name name;
  GenericIf::Args const nameArg{Qel::genericIfOf(Qel::Name("q"))};
  Qel::GenericIfImpl::unwrapConstructorArgs(&Gmp::Igmp::QuerierConfig::_qelType, nameArg, &name);
  EXPECT_EQ(name, Qel::Name("q"));
  // The two values in args are an unsigned int and a bool, while the call above shows that this
  // constructor takes a single Name.
  EXPECT_THROW(Qel::GenericIfImpl::unwrapConstructorArgs(&Gmp::Igmp::QuerierConfig::_qelType, args, &name),
               Qel::TypeException);
}

TEST(GenericIfTest, EntityWrapperAndInheritedAttributes) {
  Ptr<Gmp::Igmp::QuerierConfig> config(new Gmp::Igmp::QuerierConfig("querier"));
  // The attribute descriptor belongs to the entity base, yet the wrapper reports the object's own
  // type. The last argument comes back through flag().
  Ptr<GenericIf const> w = Qel::GenericIfImpl::wrapAttrValue(
      Qel::Entity::_qelType.attr(uint32_t(Qel::Entity::parentAttrIdAttr)), config.ptr(), true);
  EXPECT_TRUE(w->flag());
  EXPECT_EQ(w->type(), &Gmp::Igmp::QuerierConfig::_qelType);
  // Asking for a base type is allowed, and the result must be the address of the Entity part, as
  // static_cast would give it.
  EXPECT_EQ(w->voidPtrIs(&Qel::Entity::_qelType), static_cast<Qel::Entity*>(config.ptr()));
  EXPECT_THROW(w->voidPtrIs(&Velto::IntfId::_qelType), Qel::TypeException);
  // One count is held by config and one by the wrapper, which keeps the entity alive.
  EXPECT_EQ(config->references(), 2u);
  // The entity base answers the inherited attributes, the type's hook its
  // own.
  EXPECT_EQ(Qel::genericValue<Qel::Name>(*w->attributeOp("name", GenericIf::opRead)), Qel::Name("querier"));
  EXPECT_THROW(w->attributeOp("name", GenericIf::opWrite), Qel::OpNotSupportedException);
  EXPECT_EQ(Qel::genericValue<double>(*w->attributeOp("queryInterval", GenericIf::opRead)), 125.0);
  // A wrapped null.
  Ptr<GenericIf const> none = Qel::Entity::_qelType.genericIf(nullptr);
  EXPECT_EQ(none->voidPtrIs(&Qel::Entity::_qelType), nullptr);
  EXPECT_EQ(none->strRep(), String());
}

TEST(EntityTest, ParentAndFullName) {
  Ptr<Gmp::Igmp::QuerierConfig> root(new Gmp::Igmp::QuerierConfig("root"));
  Ptr<Gmp::Igmp::QuerierConfig> child(new Gmp::Igmp::QuerierConfig("child"));
  EXPECT_EQ(child->parentAttrId(), 136);
  EXPECT_EQ(child->qelEntityFlags(), 0x88u);
  child->parentAttrIdIs(258);
  child->parentIs(root.ptr());
  EXPECT_EQ(root->references(), 1u);  // the parent link is not counted
  EXPECT_EQ(child->parentAttrName(), String("version"));
  EXPECT_EQ(child->fullName(), String("root/version/child"));
  // Without a parent, the attribute name drops out of the full name together with the parent's
  // name.
  child->parentIs(nullptr);
  EXPECT_EQ(child->fullName(), String("child"));
}

TEST(ExceptionTest, KindsRenderTheirNames) {
  Qel::RangeException const e("null ValidPtr");
  EXPECT_STREQ(e.what(), "null ValidPtr");
  EXPECT_EQ(e.msg(), "Qel::RangeException(\"null ValidPtr\")");
  Dovra::Exception const& base = e;
  EXPECT_STREQ(base.name(), "Qel::RangeException");
  try {
    // The new exception keeps its kind, and the attribute name goes in front of the old message.
    Qel::rethrowFromDeserializeAttr(e, "groupAddr");
  } catch (Qel::RangeException const& again) {
    EXPECT_EQ(again.message(), "groupAddr: null ValidPtr");
  }
  EXPECT_THROW(Qel::throwInternalException("entity reactor is already active"), Qel::InternalException);
}

}  // namespace

namespace {

double fixedMonotonic() { return 42.5; }
double fixedWallClock() { return 1.7e9; }

TEST(ClockTest, SystemClocksAndTestClocks) {
  double const a = Qel::now();
  double const b = Qel::now();
  EXPECT_LE(a, b);
  EXPECT_GT(Qel::utcNow(), 1.5e9);  // after 2017
  // The first function feeds now() and the second utcNow(); their values differ, so a mix-up would
  // show.
  Qel::clockIs(&fixedMonotonic, &fixedWallClock);
  EXPECT_EQ(Qel::now(), 42.5);
  EXPECT_EQ(Qel::utcNow(), 1.7e9);
  // Null brings the system clocks back. Otherwise later tests in this process would keep reading
  // 42.5.
  Qel::clockIs(nullptr, nullptr);
  EXPECT_GE(Qel::now(), b);
}

TEST(TraceTest, HandlesEmitOnlyEnabledLevels) {
  Dovra::Platform::CaptureSink capture;
  Qel::TraceHandle const handle("QelTraceTest");
  // The mask has one bit per level: 1u << 8 turns on level 8 and leaves level 5 off.
  Dovra::Platform::levelMaskIs("QelTraceTest", 1u << 8);
  int built = 0;
  // Counts evaluations: built stays at 1 only if a disabled trace never evaluates its message
  // expression.
  auto count = [&built] { return ++built; };
  QEL_TRACE(handle, 8, "ShowModel::setup() groups: " << count());
  QEL_TRACE(handle, 5, "never built " << count());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(capture.texts(8), (std::vector<std::string>{"ShowModel::setup() groups: 1"}));
  EXPECT_EQ(handle.name(), "QelTraceTest");
}

}  // namespace
