// Who may open a file, as windows/security.hpp describes it.

#include "windows/security.hpp"

#include <aclapi.h>

#include "windows/files.hpp"

namespace scramble::windows {
namespace {

// The user that this process runs as, as TOKEN_USER; empty where it cannot be asked.
std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  const unique_handle owned_token(token);
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks only for the size
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return {};
  }
  return user;
}

}  // namespace

this_user_only::this_user_only() : user_(token_user()) {
  if (user_.empty()) {
    return;
  }
  const PSID user = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
  access_list_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user));
  const auto list = reinterpret_cast<PACL>(access_list_.data());
  made_ = ::InitializeAcl(list, static_cast<DWORD>(access_list_.size()), ACL_REVISION) &&
          ::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
}

std::optional<file_security> file_security::of(const std::wstring& path) {
  file_security security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(
          path.c_str(), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &security.owner_, &security.group_, &security.access_list_, nullptr,
          &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  security.descriptor_.reset(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return std::nullopt;
  }
  security.protected_ = (control & SE_DACL_PROTECTED) != 0;
  return security;
}

bool file_security::give_to(const std::wstring& path) const {
  // An access list that is not protected gets what the directory passes on anew, as the file
  // it comes from got it there.
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
      (protected_ ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, parts, owner_,
                                 group_, access_list_, nullptr) == ERROR_SUCCESS;
}

}  // namespace scramble::windows
