/*
 * Hands out 2048-bit RSA test keys by name, so that slow key generation is rarely repeated.
 * shared_rsa_key looks in a map of this process, then for a PEM file under LK_TEST_KEY_DIR, and
 * generates and stores a key only when both fail. shared_pair_keys wraps it as a key source that
 * picks a name by role.
 */
#include "lk/testkit/shared_keys.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lk::testkit {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SharedPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool is_rsa_2048(std::string_view pem) {
  // This BIO reads straight from pem without copying it, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, SharedPkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
         EVP_PKEY_get_bits(key.get()) == 2048;
}

std::string generate() {
  std::unique_ptr<EVP_PKEY, SharedPkeyFree> key(EVP_RSA_gen(2048));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("test key generation failed");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A missing, damaged or wrong-sized key file gives nullopt, which makes shared_rsa_key generate a
// key and replace the file.
std::optional<std::string> read_cached(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  if (!is_rsa_2048(pem)) return std::nullopt;
  return pem;
}

// Written under a name of this process and renamed into place, so a process running beside
// this one reads either no file or a whole one. A cache that cannot be written only costs time.
void store(const std::filesystem::path& path, const std::string& pem) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
#ifdef _WIN32
  std::filesystem::path temp = path;
  temp += ".part-" + std::to_string(::_getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
    // Closed before the check, because a failed flush may show only here, and because Windows does
    // not normally rename an open file.
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
#else
  const std::string temp = path.string() + ".part-" + std::to_string(::getpid());
  // Mode 0600 keeps the private key readable by its owner only.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool whole = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  // close comes first in the expression so that it runs even after a short write.
  whole = ::close(fd) == 0 && whole;
  if (!whole || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
#endif
}

// The name becomes a file name, so dots and separators are refused: "a/b" fails, "a-b" passes.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const base::SecretString& shared_rsa_key(std::string_view name) {
  if (!is_plain_name(name)) throw std::invalid_argument("test key names are plain words");
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<base::SecretString>, std::less<>> keys;
  // Held during generation too, so two threads asking for one name get the same key. Requests for
  // other names wait meanwhile.
  std::lock_guard held(lock);
  if (auto it = keys.find(name); it != keys.end()) return *it->second;
  const std::filesystem::path path =
      std::filesystem::path(reinterpret_cast<const char8_t*>(LK_TEST_KEY_DIR)) /
      (std::string(name) + ".pem");
  std::optional<std::string> pem = read_cached(path);
  if (!pem) {
    pem = generate();
    store(path, *pem);
  }
  auto key = std::make_unique<base::SecretString>(std::string_view(*pem));
  // The secret has been built by now, so the plain copy can be cleared.
  base::wipe_string(*pem);
  // Entries are never removed, so the returned reference stays valid until static destruction.
  return *keys.emplace(std::string(name), std::move(key)).first->second;
}

pairing::PairKeySource shared_pair_keys(std::string_view set) {
  // The set name is copied, as the source may run after the caller's text is gone. Set "a" gives
  // "a-root" for Root and "a-host" for other roles. A bad name throws when the source is called,
  // not here.
  return [set = std::string(set)](
             pairing::PairKeyRole role) -> Result<base::SecretBytes, pairing::PairingError> {
    const base::SecretString& pem =
        shared_rsa_key(set + (role == pairing::PairKeyRole::Root ? "-root" : "-host"));
    std::string_view text = pem.view();
    return base::SecretBytes(text.begin(), text.end());
  };
}

}  // namespace lk::testkit
