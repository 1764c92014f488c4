/*
 * Fills a string of n bytes from OpenSSL's RAND_bytes; an n of zero gives an empty string without
 * calling it.
 */
#include "common/random.h"

#include <openssl/rand.h>

namespace velmora {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("rastgele sayı üretilemedi");
  }
  return out;
}

}  // namespace velmora
