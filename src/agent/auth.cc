// Sign-in, second factor, sign-out and the device session.
#include "adapter/forget.h"
#include "agent/agent.h"
#include "common/strings.h"
#include "platform/system_info.h"
#include "platform/text_case.h"
#include "tavro/blob/errors.h"

namespace velmora::agent {

std::string DefaultDeviceName() {
  std::string host = platform::HostName();
  return host.empty() ? "Bilgisayar" : host;
}

bool Denied(const Error& err) { return err.Is(tavro::blob::kAccessDenied); }

panel::Client Agent::PanelClient() {
  return panel::Client(st_->Get().panel_url, store::GetSecret("token", 0), version_);
}

Result<Agent::LoginResult> Agent::Login(const Context& ctx, const std::string& email,
                                        const std::string& password) {
  store::Config c = st_->Get();
  std::string device_name = c.device_name.empty() ? DefaultDeviceName() : c.device_name;
  std::string address(TrimSpace(email));
  // A stored token is never sent with a sign-in.
  panel::Client client(c.panel_url, "", version_);
  ASSIGN_OR_RETURN(panel::LoginResult reply, client.Login(ctx, address, password, device_name));
  if (!reply.need_2fa) {
    RETURN_IF_ERROR(FinishLogin(reply));
    return LoginResult{false};
  }
  {
    std::lock_guard lock(mu_);
    challenge_ = reply.challenge;
    email_ = address;
  }
  return LoginResult{true};
}

Error Agent::Login2FA(const Context& ctx, const std::string& code) {
  std::string challenge;
  {
    std::lock_guard lock(mu_);
    challenge = challenge_;
  }
  if (challenge.empty()) return Error::New(kChallengeExpired);

  panel::Client client(st_->Get().panel_url, "", version_);
  Result<panel::LoginResult> reply = client.Login2FA(ctx, challenge, TrimSpace(code));
  if (reply.failed()) {
    auto api = panel::AsAPIError(reply.error());
    if (api && api->code == "challenge_expired") {
      std::lock_guard lock(mu_);
      // A sign-in started meanwhile has a challenge of its own; keep that.
      if (challenge_ == challenge) {
        challenge_.clear();
        email_.clear();
      }
    }
    // A wrong code keeps the challenge, so another code can be tried.
    return reply.error();
  }
  {
    std::lock_guard lock(mu_);
    if (challenge_ == challenge) {
      challenge_.clear();
      email_.clear();
    }
  }
  return FinishLogin(*reply);
}

Error Agent::FinishLogin(const panel::LoginResult& reply) {
  // An accepted sign-in without a session token would leave the device
  // looking signed in while every later panel call is refused.
  if (reply.token.empty()) {
    return Error::New("Panel oturum anahtarı göndermedi; lütfen yeniden giriş yapın.");
  }
  RETURN_IF_ERROR(store::SetSecret("token", 0, reply.token));
  NoteToken(true);

  // Wrongly taking the same customer for another deletes their services'
  // local state and passwords, so letters outside ASCII count in every case.
  std::string stored_email = st_->Get().user_email;
  bool other_customer =
      !stored_email.empty() && !platform::EqualsIgnoreCase(stored_email, reply.user.email);
  if (other_customer) ForgetAll();

  Error saved = st_->Update([&](store::Config& c) {
    c.device_id = reply.device.id;
    c.device_name = reply.device.name;
    c.user_name = reply.user.name;
    c.user_email = reply.user.email;
    c.revoked = false;
    if (other_customer) c.services.clear();
    // Each service is attached again, so that it gets fresh keys.
    for (auto& [id, svc] : c.services) svc.access_key.clear();
  });
  log_->Log(StrCat("giriş: ", reply.user.email, " cihaz #", reply.device.id));
  Changed();
  tasks_.Start([this] { ReattachAll(); });
  return saved;
}

Error Agent::Logout(const Context& ctx) {
  CancelJob();
  Error ended = PanelClient().Logout(ctx);
  // A session the panel already refuses is as good as ended.
  if (ended.failed() && !ended.Is(panel::kSessionInvalid)) {
    log_->Log("çıkış: panel: " + ended.text());
  }
  ForgetAll();
  store::DelSecret("token", 0);
  NoteToken(false);
  Error saved = st_->Update([](store::Config& c) {
    c.device_id = 0;
    c.user_name.clear();
    c.user_email.clear();
    c.revoked = false;
    c.services.clear();
  });
  // Signing out never fails: the token is gone, so the device reads as
  // signed out even if the settings could not be saved.
  if (saved.failed()) log_->Log("çıkış: ayarlar kaydedilemedi: " + saved.text());
  Changed();
  return Error();
}

Error Agent::HandleAuth(Error err) {
  if (!err.Is(panel::kSessionInvalid)) return err;
  if (store::GetSecret("token", 0).empty()) return Error::New(kTokenUnreadable);
  Error saved = st_->Update([](store::Config& c) { c.revoked = true; });
  if (saved.failed()) log_->Log("ayarlar kaydedilemedi: " + saved.text());
  log_->Log("panel bu cihazın oturumunu reddetti; yeniden giriş gerekiyor");
  CancelJob();
  CloseRepos();
  Changed();
  return Error::New(kDeviceRevoked);
}

void Agent::ForgetAll() {
  CloseRepos();
  // A fresh context: forgetting must finish even while the agent stops.
  Context ctx = Context::Background();
  for (const auto& [id, svc] : st_->Get().services) {
    adapter::Forget(ctx, paths_, id);
    store::DelSecret("s3", id);
    store::DelSecret("parola", id);
  }
}

}  // namespace velmora::agent
