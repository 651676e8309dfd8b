#include "platform/pam_login.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <security/pam_appl.h>

namespace platform {

namespace {

// Answers PAM's password prompts with the given password; anything else that
// asks for input fails the conversation, so no prompt is ever left unanswered.
int answer_password_prompts(int count, const pam_message** messages, pam_response** out, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = ::strdup(password->c_str());
        if (!replies[i].resp) {
          for (int j = 0; j < i; ++j) std::free(replies[j].resp);
          std::free(replies);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default:
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp) sodium_memzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
        std::free(replies);
        return PAM_CONV_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// A session asks nothing: any prompt fails the conversation.
int refuse_prompts(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }
const pam_conv kNoPrompts{refuse_prompts, nullptr};

}  // namespace

wyq_common::Result<PamSessionStart> PamSessionStart::begin(std::string_view user) {
  if (user.empty() || user.find('\0') != std::string_view::npos) return wyq_common::make_error("invalid user name");
  const std::string name(user);
  pam_handle_t* pam = nullptr;
  const int rc = pam_start(kPamService, name.c_str(), &kNoPrompts, &pam);
  if (rc != PAM_SUCCESS) {
    std::string why = pam ? pam_strerror(pam, rc) : "PAM is not available";
    if (pam) pam_end(pam, rc);
    return wyq_common::make_error(std::move(why));
  }
  return PamSessionStart(pam);
}

PamSessionStart::PamSessionStart(PamSessionStart&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

PamSessionStart::~PamSessionStart() {
  if (handle_) pam_end(static_cast<pam_handle_t*>(handle_), PAM_SUCCESS | PAM_DATA_SILENT);
}

char** PamSessionStart::open_in_child(int& error) {
  auto* pam = static_cast<pam_handle_t*>(handle_);
  // No module has authenticated here (the caller checked the account, or it is the
  // desktop's own user): credentials are offered, the session is what must open.
  (void)pam_setcred(pam, PAM_ESTABLISH_CRED | PAM_SILENT);
  error = pam_open_session(pam, PAM_SILENT);
  if (error != PAM_SUCCESS) return nullptr;
  return pam_getenvlist(pam);
}

wyq_common::Result<void> verify_os_login(std::string_view user, std::string_view password) {
  if (user.empty() || user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return wyq_common::make_error("invalid user name or password");
  }
  const std::string name(user);
  std::string secret(password);
  pam_conv conv{answer_password_prompts, &secret};
  pam_handle_t* pam = nullptr;
  int rc = pam_start(kPamService, name.c_str(), &conv, &pam);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  std::string why = pam ? pam_strerror(pam, rc) : "PAM is not available";
  if (pam) pam_end(pam, rc);
  sodium_memzero(secret.data(), secret.size());
  if (rc != PAM_SUCCESS) return wyq_common::make_error(std::move(why));
  return {};
}

}  // namespace platform
