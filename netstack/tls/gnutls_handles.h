/*
 * Gives GnuTLS handles and buffers a single owner that releases them when it goes out of scope.
 * The make functions return an initialised but still empty object, or null when GnuTLS reports an
 * error, so callers must test the pointer before filling it.
 */
#pragma once
// Owners for the GnuTLS handles the certificate code uses.
#include <memory>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace netstack::tls {

// The release function is part of the type, so the deleter stores nothing and an owner cannot be
// paired with the wrong function.
template <auto release>
struct GnutlsFree {
  template <class T>
  void operator()(T* handle) const {
    release(handle);
  }
};

using X509CrtPtr = std::unique_ptr<gnutls_x509_crt_int, GnutlsFree<gnutls_x509_crt_deinit>>;
using X509PrivkeyPtr = std::unique_ptr<gnutls_x509_privkey_int, GnutlsFree<gnutls_x509_privkey_deinit>>;
using PrivkeyPtr = std::unique_ptr<gnutls_privkey_st, GnutlsFree<gnutls_privkey_deinit>>;
using PubkeyPtr = std::unique_ptr<gnutls_pubkey_st, GnutlsFree<gnutls_pubkey_deinit>>;
using CredentialsPtr =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsFree<gnutls_certificate_free_credentials>>;

// A buffer GnuTLS allocated (gnutls_*_export2 and friends), released with gnutls_free.
struct GnutlsDatum {
  // Starts out null, so destruction is harmless when no export filled it.
  gnutls_datum_t datum{nullptr, 0};
  GnutlsDatum() = default;
  // A copy would free the same buffer twice.
  GnutlsDatum(const GnutlsDatum&) = delete;
  GnutlsDatum& operator=(const GnutlsDatum&) = delete;
  ~GnutlsDatum() { gnutls_free(datum.data); }
};

inline X509CrtPtr make_x509_crt() {
  gnutls_x509_crt_t crt = nullptr;
  return gnutls_x509_crt_init(&crt) == 0 ? X509CrtPtr(crt) : nullptr;
}
inline X509PrivkeyPtr make_x509_privkey() {
  gnutls_x509_privkey_t key = nullptr;
  return gnutls_x509_privkey_init(&key) == 0 ? X509PrivkeyPtr(key) : nullptr;
}
inline PrivkeyPtr make_privkey() {
  gnutls_privkey_t key = nullptr;
  return gnutls_privkey_init(&key) == 0 ? PrivkeyPtr(key) : nullptr;
}
inline PubkeyPtr make_pubkey() {
  gnutls_pubkey_t key = nullptr;
  return gnutls_pubkey_init(&key) == 0 ? PubkeyPtr(key) : nullptr;
}

}  // namespace netstack::tls
