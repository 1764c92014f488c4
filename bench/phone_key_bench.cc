// The most expensive phone key file the agent still accepts: 256 MiB of
// Argon2id memory and time cost 10. Opening it is what setting a service up
// costs at worst when the phone application chose those parameters. Prints
// the time of one open and the growth of the resident set while it runs.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "adapter/phone_key.h"
#include "common/base64.h"
#include "common/json.h"
#include "process_measure.h"

int main() {
  if (sodium_init() < 0) return 1;
  const std::string password = "telefon parolası";
  const std::string key(32, '\x11');
  const std::string salt(16, '\x22'), nonce(24, '\x33');
  constexpr uint32_t kOps = 10, kMem = 256u << 20;

  auto kek = velmora::adapter::PhoneKEK(password, salt, kOps, kMem);
  bench::Die(kek.error(), "derive");
  std::string box(crypto_secretbox_MACBYTES + key.size(), '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(kek->data()));
  velmora::Json doc = {{"v", 1},
                       {"kdf", "argon2id13"},
                       {"ops", kOps},
                       {"mem", kMem},
                       {"salt", velmora::Base64Encode(salt)},
                       {"nonce", velmora::Base64Encode(nonce)},
                       {"box", velmora::Base64Encode(box)},
                       {"check", velmora::adapter::PhoneCheck(key)},
                       {"created", "2026-12-17T00:00:00Z"}};
  const std::string file = velmora::DumpJson(doc);

  double seconds = 0;
  double growth = bench::PeakGrowthMiB([&] {
    auto began = bench::Clock::now();
    auto opened = velmora::adapter::OpenPhoneKey(file, password);
    seconds = bench::Seconds(began);
    bench::Die(opened.error(), "open");
    if (*opened != key) {
      std::fprintf(stderr, "open: wrong key\n");
      std::exit(1);
    }
  });
  std::printf(
      "phone key file, 256 MiB and time cost 10: open %.2f s, peak resident growth %.0f MiB\n",
      seconds, growth);
  std::printf("(the derivation fills its 256 MiB once per pass; one lane, so one core)\n");
  return 0;
}
