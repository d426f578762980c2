/*
 * Creates a P-256 key and a self-signed certificate for the loopback address, valid from a minute
 * ago for an hour, and returns both as PEM text.
 */
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace deskwave::testing {

// A self-signed certificate for 127.0.0.1 (its subject alternative name) with
// the common name `name`, and its key, as PEM.
inline std::pair<std::string, std::string> selfSignedLoopbackCertificate(const std::string& name = "127.0.0.1") {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // The version is zero-based, so 2 means X.509 v3, which is needed for the extension below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Setting the issuer to the subject makes the certificate self-signed.
  X509_set_issuer_name(cert, subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate acts as both issuer and subject for the extension context.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  // Writes into a memory BIO and copies the text out before the BIO is freed, since `data` points
  // into it.
  const auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  };
  auto certificate = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  auto privateKey = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certificate, privateKey};
}

}  // namespace deskwave::testing
