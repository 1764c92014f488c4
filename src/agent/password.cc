// Repository password changes, the phone application's key file kept in
// step with them, and the recovery kit.
#include <filesystem>
#include <optional>

#include "adapter/errors.h"
#include "adapter/phone_key.h"
#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/target.h"
#include "common/strings.h"
#include "platform/files.h"

namespace velmora::agent {

namespace {

namespace fs = std::filesystem;

// Printed in the technical line of the recovery kit.
constexpr char kEngineDocs[] = "https://docs.velmora.example/tavro";

std::optional<store::Service> Stored(store::Store& st, int64_t service_id) {
  auto services = st.Get().services;
  auto it = services.find(service_id);
  if (it == services.end()) return std::nullopt;
  return it->second;
}

// The key file as it was before a change re-sealed it, kept until the new
// password is stored.
std::string PreviousPhoneKeyPath(const store::EnginePaths& paths, int64_t service_id) {
  // For service 5 this gives "telefon-anahtari-5.onceki" in the config directory.
  return (fs::path(paths.config_dir) / StrCat("telefon-anahtari-", service_id, ".onceki")).string();
}

// The error_code overload means a missing file is not an error and nothing throws.
void RemovePreviousPhoneKey(const store::EnginePaths& paths, int64_t service_id) {
  std::error_code ec;
  fs::remove(PreviousPhoneKeyPath(paths, service_id), ec);
}

// Pad2(7) gives "07" and Pad2(12) gives "12".
std::string Pad2(int n) { return n < 10 ? StrCat("0", n) : StrCat(n); }

}  // namespace

// The order is: checks, Preflight, open the repository, read the key file, escrow to the panel,
// reseal the key file, change the repository, store the secret, clean up the panel, then save the
// managed flag. A failure before the repository change undoes the earlier steps.
Error Agent::ChangePassword(const Context& ctx, int64_t service_id, const std::string& new_password,
                            bool escrow) {
  std::optional<store::Service> svc = Stored(*st_, service_id);
  if (!svc || !svc->ready) return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
  // The limit counts UTF-8 characters, not bytes, so a multibyte password is not counted as longer
  // than it is.
  if (Utf8CharCount(new_password) < kMinPasswordChars) return Error::New(kPasswordTooShort);
  const std::string current = store::GetSecret("parola", service_id);
  if (current.empty()) return Error::New("Şifreleme parolası bu cihazda bulunamadı.");
  if (new_password == current) return Error::New("Yeni parola eskisiyle aynı.");
  // A running job may be using the open repository, so the change waits until it ends.
  if (auto job = CurrentJob(); job && job->running) {
    return Error::New("Şu anda bir yedekleme ya da geri yükleme sürüyor; bitince tekrar deneyin.");
  }
  RETURN_IF_ERROR(Preflight(ctx, service_id));
  ASSIGN_OR_RETURN(std::shared_ptr<OpenRepo> repo, Repo(ctx, service_id));
  // Read the service again, because Preflight or Repo may have re-attached it with new keys.
  svc = Stored(*st_, service_id);
  if (!svc) return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
  const adapter::Target target = TargetOf(*svc);
  // nullopt means there is no key file. A read error stops the change before anything is altered.
  ASSIGN_OR_RETURN(std::optional<std::string> key_file, adapter::ReadPhoneKey(ctx, target));
  const bool was_managed = svc->managed;

  panel::Client panel = PanelClient();
  // Escrowing comes first, so a panel refusal leaves everything as it was. That error goes through
  // HandleAuth.
  if (escrow) {
    if (Error sent = panel.SetKey(ctx, service_id, new_password); sent.failed()) {
      return HandleAuth(sent);
    }
  }
  // Puts the panel back as it was; the change has failed whatever it says.
  auto undo_panel = [&] {
    if (!escrow) return;
    panel.SetKey(Context::Background(), service_id, was_managed ? current : "")
        .Ignore("best effort: the change already failed");
  };

  bool rewritten = false;
  // If the stored password cannot open the key file, only the desktop repository changes and
  // rewritten stays false.
  if (key_file) {
    auto key = adapter::OpenPhoneKey(*key_file, current);
    if (key.failed()) {
      log_->Log(StrCat("hizmet #", service_id,
                       ": telefon anahtar dosyası kayıtlı parolayla açılamadı (",
                       key.error().text(), "); yalnız masaüstü deposu değişecek"));
    } else {
      auto sealed = adapter::SealPhoneKey(*key, new_password);
      Error written = sealed.failed() ? sealed.error() : Error();
      // Kept until the new password is stored, so a process ended before the
      // repository changed can put the file back (RecoverPhoneKeys).
      if (written.ok()) {
        // The old bytes are saved before the new file is written. If either write fails, the saved
        // copy is deleted and the panel is undone.
        written = platform::WriteFileAtomic(PreviousPhoneKeyPath(paths_, service_id), *key_file);
      }
      if (written.ok()) written = adapter::WritePhoneKey(ctx, *sealed, target);
      if (written.failed()) {
        RemovePreviousPhoneKey(paths_, service_id);
        undo_panel();
        return written;
      }
      rewritten = true;
    }
  }

  // The repository change decides the outcome. If it fails, the panel and the key file are put
  // back.
  if (Error changed = repo->ChangePassword(ctx, new_password); changed.failed()) {
    undo_panel();
    if (rewritten) {
      // The old sealed bytes are written back. The kept copy is removed only when that write
      // succeeds.
      Error restored = adapter::WritePhoneKey(Context::Background(), *key_file, target);
      if (restored.failed()) {
        // The kept copy stays for the next start to put back.
        log_->Log(StrCat("hizmet #", service_id,
                         ": telefon anahtar dosyası geri alınamadı: ", restored.text()));
      } else {
        RemovePreviousPhoneKey(paths_, service_id);
      }
    }
    return changed;
  }

  // The repository and the key file use the new password from here on.
  RemovePreviousPhoneKey(paths_, service_id);
  // If saving fails here, the repository already uses the new password while this device still
  // holds the old one. The message asks the user to save the kit.
  if (Error stored = store::SetSecret("parola", service_id, new_password); stored.failed()) {
    return stored.Wrap(
        "parola değişti ama bu cihaza kaydedilemedi; kurtarma bilgilerini hemen kaydedin ya da "
        "uygulamaya yeni parolayı girin");
  }
  // The password was escrowed before but is not escrowed now, so the panel's old copy is cleared.
  // A failure there is only logged.
  if (!escrow && was_managed) {
    if (Error forgot = panel.SetKey(ctx, service_id, ""); forgot.failed()) {
      log_->Log(
          StrCat("hizmet #", service_id, ": Velmora'daki eski parola silinemedi: ", forgot.text()));
    }
  }
  // managed now follows escrow. Its save result is the return value, while the log line and
  // Changed run either way.
  Error saved = st_->Update([&](store::Config& c) {
    auto it = c.services.find(service_id);
    if (it != c.services.end()) it->second.managed = escrow;
  });
  log_->Log(StrCat("hizmet #", service_id, ": şifreleme parolası değiştirildi (telefon anahtarı: ",
                   rewritten ? "true" : "false", ", Velmora saklıyor: ", escrow ? "true" : "false",
                   ")"));
  Changed();
  return saved;
}

// Builds a plain-text kit with CRLF line endings. It fails when the service is unknown or has no
// stored password.
Result<std::string> Agent::RecoveryKit(int64_t service_id) {
  std::optional<store::Service> svc = Stored(*st_, service_id);
  const std::string password = svc ? store::GetSecret("parola", service_id) : "";
  if (password.empty()) return Error::New("Bu hizmetin şifreleme parolası bu cihazda yok.");
  // Local time is shown as DD.MM.YYYY HH:MM. For example, the 3rd of March at 9:05 prints as
  // 03.03.<year> 09:05.
  const Time::Civil now = Time::Now().ToLocalCivil();
  std::string kit;
  auto line = [&kit](std::string_view text) { kit += StrCat(text, "\r\n"); };
  line("VELMORA YEDEKLEME — KURTARMA BİLGİLERİ");
  line(StrCat("Oluşturulma: ", Pad2(now.day), ".", Pad2(now.month), ".", now.year, " ",
              Pad2(now.hour), ":", Pad2(now.minute)));
  line("");
  line("Bu belge yedeklerinizi açan şifreleme parolasını içerir. Güvenli bir yerde saklayın");
  // svc is set here, because a missing service left password empty and the function returned
  // above.
  if (svc->managed) {
    // A managed password has a copy at Velmora; saying otherwise would be
    // false.
    line("(örneğin parola yöneticisi ya da çıktısı alınmış halde kasada). Velmora bu parolanın");
    line("bir kopyasını saklar; bu belge ise Velmora'dan bağımsız, size ait kopyanızdır.");
  } else {
    line("(örneğin parola yöneticisi ya da çıktısı alınmış halde kasada). Velmora bu parolayı");
    line("SAKLAMAZ; parola kaybolursa yedekleriniz açılamaz.");
  }
  line("");
  line(StrCat("Hizmet           : ", svc->name, " (", svc->size, ", hizmet no ", service_id, ")"));
  line(StrCat("Şifreleme parolası: ", password));
  line("");
  line("Yeni bir bilgisayarda geri yüklemek için:");
  line(
      "  1. Velmora Yedekleme uygulamasını kurun ve müşteri paneli e-postanız/şifrenizle giriş "
      "yapın.");
  line("  2. Hizmeti seçin, \"Bu alanda yedek var\" adımında yukarıdaki parolayı girin.");
  line("  3. Geri Yükle sekmesinden istediğiniz sürümü seçin.");
  line("");
  line(StrCat("Teknik bilgi: yedekler Tavro (", kEngineDocs, ") biçimindedir. S3 adresi ",
              svc->endpoint, ", kova ", svc->bucket, ", önek ", svc->prefix));
  line("(S3 erişim anahtarını müşteri panelindeki Dosya Yedekleme sayfasından alabilirsiniz).");
  return kit;
}

// Runs at start. For each service with a kept pre-change key file, it checks which password the
// repository takes and decides which key file is correct.
void Agent::RecoverPhoneKeys(const Context& ctx) {
  for (const auto& [id, svc] : st_->Get().services) {
    const std::string kept_path = PreviousPhoneKeyPath(paths_, id);
    auto kept = platform::ReadFile(kept_path);
    // No kept file means no change was left half-done for this service.
    if (kept.failed()) continue;
    const std::string stored = store::GetSecret("parola", id);
    if (stored.empty()) continue;  // a locked keyring: try again at the next start
    // The stored password is the one before the change. When it still opens
    // the repository, the change never reached it and the re-sealed file is
    // the one out of step.
    auto opened = adapter::Open(ctx, paths_, stored, TargetOf(svc));
    // The old password still opens the repository, so the change never reached it. The kept file
    // goes back, and it is deleted only after a successful write.
    if (opened.ok()) {
      (*opened)->Close(ctx).Ignore("only opened to learn which password it takes");
      Error put = adapter::WritePhoneKey(ctx, *kept, TargetOf(svc));
      if (put.failed()) {
        log_->Log(StrCat("hizmet #", id, ": telefon anahtar dosyası geri alınamadı: ", put.text()));
        continue;
      }
      log_->Log(StrCat("hizmet #", id,
                       ": yarım kalan parola değişikliğinden önceki telefon "
                       "anahtar dosyası geri yüklendi"));
    } else if (!adapter::IsBadPassword(opened.error())) {
      continue;  // unreachable now: decide at the next start
    }
    // Reached after a successful put-back or a wrong-password result.
    std::error_code ec;
    fs::remove(kept_path, ec);
  }
}

}  // namespace velmora::agent
