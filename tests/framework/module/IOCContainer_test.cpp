// The IOC container: registration by interface type and name, replacement, lookup, removal.
#include "framework/module/IOCContainer.h"

#include <gtest/gtest.h>

namespace {

// Two unrelated interfaces serve only as keys, because the container keys registrations by type as
// well as by name.
struct Shape {
    virtual ~Shape() = default;
};
struct Colour {
    virtual ~Colour() = default;
};

// The tests expect create to give back the very object that was registered, so Resolve returns
// that object, or null when nothing is registered under T and name.
template <typename T>
std::shared_ptr<T> Resolve(const Ambertide::IOCContainer& c, const std::u16string& name) {
    auto factory = c.find<T>(name);
    return factory ? std::static_pointer_cast<T>(factory->create()) : nullptr;
}

TEST(IOCContainerTest, RegisteringTwiceUnderOneNameKeepsTheSecond) {
    Ambertide::IOCContainer container;
    auto first = std::make_shared<Shape>();
    auto second = std::make_shared<Shape>();
    container.registerFactory<Shape>(Ambertide::kUnnamedRegistration, first);
    container.registerFactory<Shape>(Ambertide::kUnnamedRegistration, second);
    // kUnnamedRegistration resolves under the literal name "Unnamed registration", so the constant
    // and the string address the same slot.
    EXPECT_EQ(Resolve<Shape>(container, u"Unnamed registration"), second);
    // A use_count of 1 shows that the container dropped its reference to the replaced object.
    EXPECT_EQ(first.use_count(), 1);
}

TEST(IOCContainerTest, TypesAndNamesAreSeparateKeys) {
    Ambertide::IOCContainer container;
    auto square = std::make_shared<Shape>();
    auto circle = std::make_shared<Shape>();
    container.registerFactory<Shape>(u"square", square);
    container.registerFactory<Shape>(u"circle", circle);
    EXPECT_EQ(Resolve<Shape>(container, u"square"), square);
    EXPECT_EQ(Resolve<Shape>(container, u"circle"), circle);
    EXPECT_EQ(container.find<Shape>(u"Square"), nullptr);  // names compare exactly
    EXPECT_EQ(container.find<Colour>(u"square"), nullptr);
    EXPECT_FALSE(container.isRegistered<Colour>(u"square"));
}

TEST(IOCContainerTest, UnregisterRemovesOnlyThatName) {
    Ambertide::IOCContainer container;
    container.registerFactory<Shape>(u"square", std::make_shared<Shape>());
    container.registerFactory<Shape>(u"circle", std::make_shared<Shape>());
    container.unregister<Shape>(u"square");
    // Removing a name that was never registered, or a name under another type, does nothing and
    // leaves circle in place.
    container.unregister<Shape>(u"nothing");
    container.unregister<Colour>(u"square");
    EXPECT_FALSE(container.isRegistered<Shape>(u"square"));
    EXPECT_TRUE(container.isRegistered<Shape>(u"circle"));
    container.unregister<Shape>(u"circle");
    EXPECT_EQ(container.find<Shape>(u"circle"), nullptr);
    // A slot that was removed can be registered again.
    container.registerFactory<Shape>(u"circle", std::make_shared<Shape>());
    EXPECT_TRUE(container.isRegistered<Shape>(u"circle"));
}

}  // namespace
