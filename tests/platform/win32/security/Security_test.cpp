/*
 * Checks the layer's Win32 security calls: SIDs for well-known principals and for Linux users and
 * groups, absolute and self-relative descriptors, ACL space limits, and the access check.
 * BuiltDescriptor owns the storage that Build fills through the exported functions, so the
 * descriptor, its ACL and its SIDs live and die together. ParseDescriptor and ParseSelfRelative
 * turn the Win32 forms into a sec::Descriptor. AccessCheck then evaluates that descriptor against
 * an Identity made by IdentityForUid. The last test builds descriptors directly and checks what
 * InheritForChild passes on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "security/Descriptor.h"
#include "windows.h"

namespace {

namespace sec = win32::security;

// An absolute descriptor with an ACL built through the exported functions.
struct BuiltDescriptor {
    // The absolute descriptor only points at the DACL in acl, so both are kept in one object that
    // outlives every use of sd.
    SECURITY_DESCRIPTOR sd{};
    // ACL headers and entries are DWORD-aligned; 256 bytes is room for the header plus the three
    // entries Build adds.
    alignas(4) BYTE acl[256]{};
    // Set by AllocateAndInitializeSid in Build and released by the destructor, so a test never
    // frees them itself.
    PSID everyone = nullptr;
    PSID admins = nullptr;
    ~BuiltDescriptor() {
        FreeSid(everyone);
        FreeSid(admins);
    }
};

// The entries go in this order: an optional deny for Everyone, GENERIC_ALL for Administrators,
// then the allow for Everyone. The deny comes first so it is met before either allow. ASSERT_* in
// a void helper only returns from Build, so callers go on with whatever was built so far.
void Build(BuiltDescriptor& b, ACCESS_MASK everyoneDenied, ACCESS_MASK everyoneAllowed) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &b.everyone));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &b.admins));
    PACL acl = reinterpret_cast<PACL>(b.acl);
    ASSERT_TRUE(InitializeAcl(acl, sizeof b.acl, ACL_REVISION));
    // With a zero mask no deny entry is added and the DACL holds two entries; every caller here
    // passes a nonzero mask, which gives the three entries checked later.
    if (everyoneDenied != 0) {
        ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, everyoneDenied, b.everyone));
    }
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, b.admins));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, everyoneAllowed, b.everyone));
    ASSERT_TRUE(InitializeSecurityDescriptor(&b.sd, SECURITY_DESCRIPTOR_REVISION));
    // TRUE marks the DACL present and FALSE marks it not defaulted; GetSecurityDescriptorDacl on
    // the self-relative copy reads both flags back.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&b.sd, TRUE, acl, FALSE));
}

// The fields run read, write, execute, all; AccessCheck maps any generic bits in a desired mask
// through this table.
const GENERIC_MAPPING kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

TEST(SidTest, WellKnownSidsAndLinuxUsers) {
    const struct {
        sec::SidBytes sid;
        const char* text;
    } cases[] = {
        {sec::EveryoneSid(), "S-1-1-0"},
        {sec::LocalSystemSid(), "S-1-5-18"},
        {sec::AdministratorsSid(), "S-1-5-32-544"},
        {sec::SidForUid(0), "S-1-5-18"},
        {sec::SidForUid(1000), "S-1-22-1-1000"},
        {sec::SidForGid(100), "S-1-22-2-100"},
    };
    // uid 0 maps to LocalSystem, while other users and groups get the S-1-22-1 and S-1-22-2 forms.
    for (const auto& c : cases) {
        EXPECT_EQ(sec::SidToString(c.sid), c.text);
        // const_cast only because these Win32 functions take a non-const PSID.
        EXPECT_TRUE(IsValidSid(const_cast<BYTE*>(c.sid.data())));
        // SidBytes holds exactly the SID, with no padding, so its size equals the SID's length.
        EXPECT_EQ(GetLengthSid(const_cast<BYTE*>(c.sid.data())), c.sid.size());
    }
    auto root = sec::IdentityForUid(0, 0);
    EXPECT_TRUE(root.isRoot);
    EXPECT_TRUE(root.Has(sec::AdministratorsSid()));
    auto user = sec::IdentityForUid(1000, 1000);
    EXPECT_FALSE(user.Has(sec::AdministratorsSid()));
    EXPECT_TRUE(user.Has(sec::EveryoneSid()));
    EXPECT_TRUE(user.Has(sec::SidForUid(1000)));

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID a = nullptr;
    // The world authority with a single subauthority of 0 builds S-1-1-0, so it must equal
    // EveryoneSid and differ from LocalSystem.
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &a));
    auto everyone = sec::EveryoneSid();
    EXPECT_TRUE(EqualSid(a, everyone.data()));
    auto system = sec::LocalSystemSid();
    EXPECT_FALSE(EqualSid(a, system.data()));
    FreeSid(a);
}

TEST(SecurityDescriptorTest, AbsoluteAndSelfRelativeFormsAgree) {
    BuiltDescriptor b;
    Build(b, KEY_SET_VALUE, KEY_READ);
    EXPECT_TRUE(IsValidSecurityDescriptor(&b.sd));

    DWORD size = 0;
    // A null buffer is a size query: the call fails with ERROR_INSUFFICIENT_BUFFER and writes the
    // size it needs.
    EXPECT_FALSE(MakeSelfRelativeSD(&b.sd, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> relative(size);
    ASSERT_TRUE(MakeSelfRelativeSD(&b.sd, relative.data(), &size));
    EXPECT_TRUE(IsValidSecurityDescriptor(relative.data()));
    // MakeSelfRelativeSD only accepts absolute input, and SetSecurityDescriptorDacl only works on
    // the absolute form.
    EXPECT_FALSE(MakeSelfRelativeSD(relative.data(), relative.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DESCRIPTOR_FORMAT));
    EXPECT_FALSE(SetSecurityDescriptorDacl(relative.data(), TRUE, nullptr, FALSE));

    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(relative.data(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ASSERT_NE(dacl, nullptr);
    // Three entries: the deny for Everyone, the allow for Administrators and the allow for
    // Everyone.
    EXPECT_EQ(dacl->AceCount, 3);

    auto parsed = sec::ParseSelfRelative(relative.data(), relative.size());
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.value.dacl.size(), 3u);
    EXPECT_EQ(parsed.value.dacl[0].type, ACCESS_DENIED_ACE_TYPE);

    // A damaged self-relative descriptor is refused, not read past its end.
    relative[16] = 0xF0;
    EXPECT_FALSE(sec::ParseSelfRelative(relative.data(), relative.size()).ok());
}

TEST(SecurityDescriptorTest, AclsRefuseEntriesThatDoNotFit) {
    // 20 bytes leaves 12 after the 8-byte ACL header, but an allow entry for Everyone needs 8
    // bytes of entry header plus a 12-byte SID, which is 20.
    alignas(4) BYTE buffer[20];
    PACL acl = reinterpret_cast<PACL>(buffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    auto everyone = sec::EveryoneSid();
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, everyone.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    // Four bytes cannot hold even the header, so InitializeAcl fails. AceCount shows that neither
    // failed call changed the header from the first InitializeAcl.
    EXPECT_FALSE(InitializeAcl(acl, 4, ACL_REVISION));
    EXPECT_EQ(acl->AceCount, 0);
}

TEST(AccessCheckTest, DenyEntriesGrantsAndOwners) {
    BuiltDescriptor b;
    // Everyone is denied KEY_SET_VALUE, then granted read, set-value and create-subkey; the
    // earlier deny must win over the later grant.
    Build(b, KEY_SET_VALUE, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    auto d = sec::ParseDescriptor(&b.sd);
    ASSERT_TRUE(d.ok());
    const auto user = sec::IdentityForUid(1000, 1000);
    const auto root = sec::IdentityForUid(0, 0);
    const struct {
        ACCESS_MASK desired;
        const sec::Identity* who;
        DWORD error;
    } cases[] = {
        {KEY_READ, &user, 0},
        {KEY_QUERY_VALUE, &user, 0},
        {KEY_CREATE_SUB_KEY, &user, 0},
        {KEY_SET_VALUE, &user, ERROR_ACCESS_DENIED},  // the deny entry comes first
        {KEY_WRITE, &user, ERROR_ACCESS_DENIED},
        {DELETE, &user, ERROR_ACCESS_DENIED},
        {GENERIC_ALL, &root, 0},
        {KEY_SET_VALUE, &root, 0},
    };
    // The result's error is 0 on a grant and ERROR_ACCESS_DENIED when any requested right is
    // refused.
    for (const auto& c : cases) {
        EXPECT_EQ(sec::AccessCheck(d.value, c.desired, kKeyMapping, *c.who).error, c.error)
            << std::hex << c.desired;
    }
    // MAXIMUM_ALLOWED returns the granted set instead of checking a mask: the deny removes
    // KEY_SET_VALUE even though the later allow names it.
    auto maximum = sec::AccessCheck(d.value, MAXIMUM_ALLOWED, kKeyMapping, user);
    ASSERT_TRUE(maximum.ok());
    EXPECT_EQ(maximum.value & KEY_SET_VALUE, 0u);
    EXPECT_EQ(maximum.value & KEY_QUERY_VALUE, static_cast<DWORD>(KEY_QUERY_VALUE));

    // The DACL grants the user neither WRITE_DAC nor READ_CONTROL, so the check can only pass
    // through ownership.
    d.value.owner = user.user;  // an owner may always read and change the DACL
    EXPECT_TRUE(sec::AccessCheck(d.value, WRITE_DAC | READ_CONTROL, kKeyMapping, user).ok());

    // A default-constructed Descriptor has no DACL at all, which is different from an empty one.
    sec::Descriptor open;  // no DACL: everyone may do everything
    EXPECT_TRUE(sec::AccessCheck(open, KEY_ALL_ACCESS, kKeyMapping, user).ok());
}

TEST(AccessCheckTest, ChildrenInheritContainerEntriesOnly) {
    // The user may set values through the plain entry added next, but the child must not get it,
    // because entries with flags 0 are not inherited.
    sec::Descriptor parent = sec::MachineDefaultDescriptor(KEY_ALL_ACCESS, KEY_READ);
    parent.dacl.push_back(
        {ACCESS_ALLOWED_ACE_TYPE, 0, KEY_SET_VALUE, sec::EveryoneSid()});  // not inheritable
    const auto user = sec::IdentityForUid(1000, 1000);
    EXPECT_TRUE(sec::AccessCheck(parent, KEY_SET_VALUE, kKeyMapping, user).ok());
    // The child is owned by the identity that creates it, not by the parent's owner.
    sec::Descriptor child = sec::InheritForChild(parent, user);
    EXPECT_EQ(child.dacl.size(), 3u);
    EXPECT_EQ(*child.owner, user.user);
    EXPECT_TRUE(sec::AccessCheck(child, KEY_READ, kKeyMapping, user).ok());
    EXPECT_FALSE(sec::AccessCheck(child, KEY_SET_VALUE, kKeyMapping, user).ok());
    // Every entry the child got is marked INHERITED_ACE.
    for (const auto& ace : child.dacl) {
        EXPECT_NE(ace.flags & INHERITED_ACE, 0);
    }
}

}  // namespace
