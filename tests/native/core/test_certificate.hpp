// A throwaway self-signed certificate for the TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/tls_context.hpp"

namespace quelm_test {

// A self-signed P-256 certificate for localhost and its key, as PEM files
// in a fresh directory.
struct TestCertificate {
    std::filesystem::path directory;
    quelm_core::TlsFiles files;

    TestCertificate() {
        // The directory name carries the process id, so test processes running at the same time do
        // not share files.
        directory = std::filesystem::temp_directory_path() / ("quelm-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        files = {(directory / "cert.pem").string(), (directory / "key.pem").string()};
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        // OpenSSL versions are zero-based, so 2 means an X.509 v3 certificate.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // notBefore is five minutes in the past, so a clock slightly behind still accepts the
        // certificate; notAfter is one day ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // The issuer is set to the subject name and the certificate is signed with its own key,
        // which makes it self-signed.
        X509_set_issuer_name(cert.get(), name);
        X509_sign(cert.get(), key.get(), EVP_sha256());
        std::FILE* out = std::fopen(files.certfile.c_str(), "w");
        PEM_write_X509(out, cert.get());
        std::fclose(out);
        out = std::fopen(files.keyfile.c_str(), "w");
        // The key is written with no cipher, as unencrypted PEM that loads without a passphrase.
        PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
    }
    ~TestCertificate() {
        // Removal errors go into ignored, so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

}  // namespace quelm_test
