// A small registry of factories keyed by interface type and registration name. A module's base
// class registers its message bus here, so code that only has the container can find the bus.
// Not locked: registrations happen while the module is initialised, on one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeinfo>

namespace Ambertide {

// The name a registration gets when the caller has none of its own.
inline constexpr char16_t kUnnamedRegistration[] = u"Unnamed registration";

class IOCFactoryInterface {
public:
    virtual ~IOCFactoryInterface() = default;
    virtual const std::type_info& getType() const = 0;
    virtual const std::u16string& getName() const = 0;
    // The instance, type-erased; cast it back to the registered interface.
    virtual std::shared_ptr<void> create() = 0;
};

template <typename Interface>
class IOCBaseFactory : public IOCFactoryInterface {
public:
    explicit IOCBaseFactory(std::u16string name) : name_(std::move(name)) {}
    const std::type_info& getType() const override { return typeid(Interface); }
    const std::u16string& getName() const override { return name_; }
    std::shared_ptr<void> create() override { return createInstance(); }
    virtual std::shared_ptr<Interface> createInstance() = 0;

private:
    std::u16string name_;
};

// Hands out one instance it holds.
template <typename Interface>
class IOCInstanceReturningFactory : public IOCBaseFactory<Interface> {
public:
    IOCInstanceReturningFactory(std::u16string name, std::shared_ptr<Interface> instance)
        : IOCBaseFactory<Interface>(std::move(name)), instance_(std::move(instance)) {}
    std::shared_ptr<Interface> createInstance() override { return instance_; }

private:
    std::shared_ptr<Interface> instance_;
};

class IOCContainer {
public:
    virtual ~IOCContainer() = default;

    // Registers the instance under (Interface, name), replacing an earlier registration.
    template <typename Interface>
    void registerFactory(const std::u16string& name, std::shared_ptr<Interface> instance) {
        unregister<Interface>(name);
        factories_[typeid(Interface).hash_code()][name] =
            std::make_shared<IOCInstanceReturningFactory<Interface>>(name, std::move(instance));
    }

    template <typename Interface>
    bool isRegistered(const std::u16string& name) const {
        return find<Interface>(name) != nullptr;
    }

    // Removes the name's registration; the type's (possibly empty) map stays.
    template <typename Interface>
    void unregister(const std::u16string& name) {
        auto type = factories_.find(typeid(Interface).hash_code());
        if (type != factories_.end()) {
            type->second.erase(name);
        }
    }

    // The factory registered under (Interface, name), or an empty pointer.
    template <typename Interface>
    std::shared_ptr<IOCFactoryInterface> find(const std::u16string& name) const {
        auto type = factories_.find(typeid(Interface).hash_code());
        if (type == factories_.end()) {
            return nullptr;
        }
        auto entry = type->second.find(name);
        return entry == type->second.end() ? nullptr : entry->second;
    }

private:
    std::map<size_t, std::map<std::u16string, std::shared_ptr<IOCFactoryInterface>>> factories_;
};

}  // namespace Ambertide
