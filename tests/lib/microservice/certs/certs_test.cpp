// The certificate sources, their validation and the TLS settings made from them, with
// certificates, keys and keystores that the tests make themselves.
#include "lib/microservice/certs/certs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "lib/core/utils/timefmt.h"
#include "lib/microservice/certs/test_keystore.h"
#include "lib/microservice/certs/tls.h"
#include "lib/microservice/certs/x509_text.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/test_certs.h"
#include "testutil/tempdir.h"

namespace tarvo::certs {
namespace {

using httpserver::testing::CertOptions;
using httpserver::testing::MakeCert;
using httpserver::testing::ScopedLogCapture;
using httpserver::testing::TestCert;
using testing::KeyStoreCipher;
using testing::MakeKeyStore;
using testing::ZipOf;

// In seconds, the unit in which the validity offsets below are given, relative to the current
// time.
constexpr long kDay = 86400;

// A root, two intermediates (one expired) and leaves valid now, expired yesterday and valid
// only from tomorrow.
struct Pki {
  TestCert root = MakeCert("Tarvo Test Root", nullptr, true, 1, {.organization = "Tarvo Test"});
  TestCert intermediate =
      MakeCert("Tarvo Test Intermediate", &root, true, 2, {.organization = "Tarvo Test"});
  // Its window runs from thirty days ago to one day ago, so it is expired although its issuer, the
  // root, is not.
  TestCert old_intermediate = MakeCert("Tarvo Old Intermediate", &root, true, 3,
                                       {.not_before = -30 * kDay, .not_after = -kDay});
  TestCert leaf = MakeCert("localhost", &intermediate, false, 4);
  TestCert expired = MakeCert("localhost", &intermediate, false, 5,
                              {.not_before = -30 * kDay, .not_after = -kDay});
  // The window opens a day from now, which covers the not-yet-valid side of the date check.
  TestCert future =
      MakeCert("localhost", &intermediate, false, 6, {.not_before = kDay, .not_after = 30 * kDay});
};

// The set is built on the first call and shared by the tests, since making keys is slow. It is
// never freed, so references and pointers to its members, such as the key_of pointers in the case
// tables, stay valid for the whole run.
const Pki& P() {
  static const Pki* pki = new Pki();
  return *pki;
}

// The out-of-date line for `cert` as the validation writes it.
std::string OutOfDateLine(const TestCert& cert) {
  // Goes through FromPem to get the DER form that ParseCertificate takes. The dates are read back
  // from the certificate itself, so the expected line does not depend on when it was made.
  auto der = httpserver::TlsCertificate::FromPem(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(der.has_value());
  auto facts = ParseCertificate(der->chain.front());
  EXPECT_TRUE(facts.has_value());
  return "certificate for " + facts->subject_common_name +
         " is out of date (Not Valid Before: " + GoUtcTimeText(facts->not_before) +
         ", Not Valid After: " + GoUtcTimeText(facts->not_after) + ")";
}

// Acceptance depends on the first certificate of the chain. An expired intermediate is reported in
// the log, yet the pair is still accepted; an expired or future leaf rejects it even next to a
// valid intermediate.
TEST(CertValidateTest, TheLeafDecides) {
  const Pki& p = P();
  struct Case {
    std::string name;
    std::string chain_pem;
    // Names the certificate whose private key goes with the chain. It has to be the leaf's,
    // because FromPem checks that the key and the first certificate belong together.
    const TestCert* key_of;
    bool accepted;
    std::vector<std::string> out_of_date;
  } cases[] = {
      {"valid leaf alone", p.leaf.cert_pem, &p.leaf, true, {}},
      {"valid leaf, valid intermediate",
       p.leaf.cert_pem + p.intermediate.cert_pem,
       &p.leaf,
       true,
       {}},
      {"expired leaf", p.expired.cert_pem, &p.expired, false, {OutOfDateLine(p.expired)}},
      {"leaf valid only from tomorrow",
       p.future.cert_pem,
       &p.future,
       false,
       {OutOfDateLine(p.future)}},
      {"expired leaf, valid intermediate",
       p.expired.cert_pem + p.intermediate.cert_pem,
       &p.expired,
       false,
       {OutOfDateLine(p.expired)}},
      {"valid leaf, expired intermediate",
       p.leaf.cert_pem + p.old_intermediate.cert_pem,
       &p.leaf,
       true,
       {OutOfDateLine(p.old_intermediate)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = httpserver::TlsCertificate::FromPem(c.chain_pem, c.key_of->key_pem);
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    // Capturing starts after the pair is loaded, so the lines compared below come from
    // CertValidate alone.
    ScopedLogCapture log;
    auto r = CertValidate(*pair);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      // The accepted pair comes back with its chain whole: an expired intermediate is logged but
      // not removed.
      EXPECT_EQ((*r)[0].chain, pair->chain);
      EXPECT_EQ((*r)[0].private_key, pair->private_key);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "there is no valid certificate");
    }
    std::vector<std::string> logged;
    for (const auto& line : log->lines()) {
      // Other levels are left out, so the comparison fixes the number and order of the Info lines
      // only.
      if (line.level == log::Level::Info) logged.push_back(line.text);
    }
    EXPECT_EQ(logged, c.out_of_date);
  }
}

TEST(CertValidateTest, AnUnreadableCertificateIsSkipped) {
  const Pki& p = P();
  auto pair = httpserver::TlsCertificate::FromPem(p.leaf.cert_pem, p.leaf.key_pem);
  ASSERT_TRUE(pair.has_value());
  // Put into the chain directly, after the load, so that CertValidate itself meets bytes that are
  // not a certificate. A bad entry behind the leaf costs one Debug line and nothing more.
  pair->chain.push_back("not a certificate");
  ScopedLogCapture log;
  auto r = CertValidate(*pair);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "error parsing the certificate: x509: "), 1);

  pair->chain.front() = "not a certificate either";  // no leaf left to prove the name
  EXPECT_EQ(ErrorOf(CertValidate(*pair)).text(), "there is no valid certificate");
}

class CertSourcesTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir dir_;
};

// Each keystore is written to disk and loaded through FromStore. A wrong pass phrase and a missing
// file give errors that name the path, while a keystore that opens but holds an out-of-date
// certificate gives the validation's own error.
TEST_F(CertSourcesTest, FromStore) {
  const Pki& p = P();
  const std::string pass = "Ab3dE5gH7jK9mN1pQ3sT";
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    std::string password;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"AES-256", MakeKeyStore(p.leaf, pass), pass, ""},
      {"legacy 3DES and RC2", MakeKeyStore(p.leaf, pass, KeyStoreCipher::kLegacy3Des), pass, ""},
      {"empty pass phrase", MakeKeyStore(p.leaf, ""), "", ""},
      {"wrong pass phrase", MakeKeyStore(p.leaf, pass), "wrong",
       "decoding keystor file error: pkcs12: decryption password incorrect (PATH)"},
      {"expired certificate", MakeKeyStore(p.expired, pass), pass, "there is no valid certificate"},
      {"valid only from tomorrow", MakeKeyStore(p.future, pass), pass,
       "there is no valid certificate"},
      {"no file", "", pass,
       "reading keystor file error: open PATH: no such file or directory (PATH)"},
  };
  // Makes sure the first two rows really differ in how the certificate is encrypted; otherwise the
  // legacy case could pass without testing anything. The checks go by index, so these rows must
  // stay first and second.
  ASSERT_EQ(testing::CertBagCipher(cases[0].content), NID_pbes2);
  ASSERT_EQ(testing::CertBagCipher(cases[1].content), NID_pbe_WithSHA1And40BitRC2_CBC);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each row its own file. With a shared name, the "no file" row would
    // find the keystore of the row before it.
    std::string path = dir_ / ("keystore" + std::to_string(n++) + ".p12");
    if (!c.content.empty()) tarvo::testing::WriteFile(path, c.content);
    ScopedLogCapture log;
    auto r = FromStore(path, c.password);
    // The loading line is expected in failing rows too, so it has to be written whether or not the
    // load succeeds.
    EXPECT_EQ(
        log->CountContaining(log::Level::Info, "status loading certificates from keystore " + path),
        1);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      auto want = httpserver::TlsCertificate::FromPem(p.leaf.cert_pem, p.leaf.key_pem);
      EXPECT_EQ((*r)[0].chain, want->chain);
      EXPECT_EQ((*r)[0].private_key, want->private_key);
    } else {
      ASSERT_FALSE(r.has_value());
      std::string want = c.want_error;
      // The path is known only at run time, so PATH in the expected text is swapped for it here.
      // The search starts again from the beginning each time, so the loop ends only if the path
      // itself does not contain PATH.
      for (auto at = want.find("PATH"); at != std::string::npos; at = want.find("PATH")) {
        want.replace(at, 4, path);
      }
      EXPECT_EQ(r.error().text(), want);
    }
    // The pass phrase must not reach the log at any level, on success or on failure.
    for (const auto& line : log->lines()) EXPECT_EQ(line.text.find(pass), std::string::npos);
  }

  std::string garbage = dir_ / "garbage.p12";
  tarvo::testing::WriteFile(garbage, "not a keystore");
  auto r = FromStore(garbage, pass);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // prefix is left open.
  EXPECT_EQ(
      r.error().text().rfind("decoding keystor file error: pkcs12: error reading P12 data: ", 0),
      0u)
      << r.error().text();

  ScopedLogCapture log;
  // An empty path falls back to the default relative one, as the log line shows. The load is
  // expected to fail, so the test relies on no usable keystore lying there relative to the working
  // directory.
  EXPECT_FALSE(FromStore("", pass).has_value());
  EXPECT_EQ(
      log->CountContaining(log::Level::Info,
                           "status loading certificates from keystore ../../keystore/keystore.p12"),
      1);
}

// The same certificate and key go through FromFiles and FromStrings, and both must give the same
// outcome with the same error text. Only the loading line tells them apart.
TEST_F(CertSourcesTest, FromFilesAndFromStrings) {
  const Pki& p = P();
  const std::string chain = p.leaf.cert_pem + p.intermediate.cert_pem;
  struct Case {
    std::string name;
    std::string cert, key;
    std::string want_error;
  } cases[] = {
      {"valid chain", chain, p.leaf.key_pem, ""},
      {"key of another certificate", chain, p.intermediate.key_pem,
       "tls: private key does not match public key"},
      {"encrypted key", chain, testing::EncryptedKeyPem(p.leaf, "secret"),
       "tls: failed to parse private key"},
      {"expired", p.expired.cert_pem, p.expired.key_pem, "there is no valid certificate"},
      {"no certificate block", "text", p.leaf.key_pem,
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are reused, so each row overwrites the files of the one before; every row writes
    // both of them.
    std::string cert_path = dir_ / "server.crt", key_path = dir_ / "server.key";
    tarvo::testing::WriteFile(cert_path, c.cert);
    tarvo::testing::WriteFile(key_path, c.key);
    ScopedLogCapture log;
    auto files = FromFiles(cert_path, key_path);
    auto strings = FromStrings(c.cert, c.key);
    EXPECT_EQ(log->CountContaining(log::Level::Info, "status loading certificates from folder " +
                                                         cert_path + ", " + key_path + " ..."),
              1);
    EXPECT_EQ(log->CountContaining(log::Level::Info,
                                   "status loading certificates from service bundle..."),
              1);
    // Pointers let one loop check both results without copying them.
    for (const auto* r : {&files, &strings}) {
      if (c.want_error.empty()) {
        ASSERT_TRUE(r->has_value()) << r->error().text();
        // Two entries are the leaf and the intermediate, which shows that the whole chain was
        // kept. This fits because the one accepted row uses the two-certificate chain.
        EXPECT_EQ((*r)->front().chain.size(), 2u);
      } else {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().text(), c.want_error);
      }
    }
  }

  // These fail before any certificate is parsed. An empty name is reported as such, even for the
  // key when the certificate name "c" does not exist, and when both files are missing the
  // certificate is the one named.
  struct Missing {
    std::string cert, key, want;
  } missing[] = {
      {"", "k", "empty certificate file name"},
      {"c", "", "empty key file name"},
      {dir_ / "none.crt", dir_ / "none.key",
       "open " + (dir_ / "none.crt") + ": no such file or directory"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.want);
    EXPECT_EQ(ErrorOf(FromFiles(m.cert, m.key)).text(), m.want);
  }
  EXPECT_EQ(ErrorOf(FromStrings("", p.leaf.key_pem)).text(), "empty certificate");
  EXPECT_EQ(ErrorOf(FromStrings(chain, "")).text(), "empty key");
}

TEST_F(CertSourcesTest, FromEmbed) {
  const Pki& p = P();
  const std::string host = "pos.tarvo.test";
  // The default names come from the host name: dots become underscores, so pos.tarvo.test gives
  // star_pos_tarvo_test.
  EXPECT_EQ(DefaultCrtFileName(host), "cert/star_pos_tarvo_test.crt.zip");
  EXPECT_EQ(DefaultKeyFileName(host), "cert/star_pos_tarvo_test.key.zip");

  // The second entry is not PEM text; an extra file in the archive must not spoil the load.
  const std::string cert_zip = ZipOf({p.leaf.cert_pem + p.intermediate.cert_pem, "ignored"});
  const std::string key_zip = ZipOf({p.leaf.key_pem});
  tarvo::testing::WriteFile(dir_ / "cert/star_pos_tarvo_test.crt.zip", cert_zip);
  tarvo::testing::WriteFile(dir_ / "cert/star_pos_tarvo_test.key.zip", key_zip);
  // Both bundles hold the same archives under the same names, one in memory and one below a
  // folder, so FromEmbed has to behave alike with either.
  MemoryBundle memory({{DefaultCrtFileName(host), cert_zip}, {DefaultKeyFileName(host), key_zip}});
  FolderBundle folder(dir_.path());
  for (const Bundle* b :
       {static_cast<const Bundle*>(&memory), static_cast<const Bundle*>(&folder)}) {
    ScopedLogCapture log;
    // Empty file names ask for the defaults built from the host, which are the names stored above.
    auto r = FromEmbed(b, "", "", host);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->front().chain.size(), 2u);
    EXPECT_EQ(log->CountContaining(log::Level::Info,
                                   "status loading certificates from service bundle..."),
              1);
  }

  // Holds the broken inputs under plain names, so the rows below pass their names explicitly and
  // do not use the defaults.
  MemoryBundle odd({{"empty.zip", ZipOf({})},
                    {"key.zip", key_zip},
                    {"plain.pem", p.leaf.cert_pem},
                    {"expired.zip", ZipOf({p.expired.cert_pem})},
                    {"expired-key.zip", ZipOf({p.expired.key_pem})}});
  // The rows go from the outside in: no bundle at all, an archive without entries, a name that is
  // not there, and readable archives with an expired certificate. The last row shows that
  // FolderBundle refuses a name leading out of its folder as invalid and does not report it as
  // missing.
  struct Case {
    const Bundle* bundle;
    std::string cert, key, want;
  } cases[] = {
      {nullptr, "", "", "empty embedded file system"},
      {&odd, "empty.zip", "key.zip", "no open zip files"},
      {&odd, "missing.zip", "key.zip", "open missing.zip: file does not exist"},
      {&odd, "expired.zip", "expired-key.zip", "there is no valid certificate"},
      {&folder, "../outside.zip", "key.zip", "open ../outside.zip: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorOf(FromEmbed(c.bundle, c.cert, c.key, host)).text(), c.want);
  }
  // Only the failure is checked here, since the wording for a file that is not a zip archive is
  // not fixed by this test.
  auto not_zip = FromEmbed(&odd, "plain.pem", "key.zip", host);
  EXPECT_FALSE(not_zip.has_value());
}

// Prepares a good keystore, an expired one and a good certificate and key pair on disk. Googletest
// makes a new fixture object for each test, so every test gets its own folder.
class NewTlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pki& p = P();
    tarvo::testing::WriteFile(dir_ / "keystore.p12", MakeKeyStore(p.leaf, kPass));
    tarvo::testing::WriteFile(dir_ / "expired.p12", MakeKeyStore(p.expired, kPass));
    tarvo::testing::WriteFile(dir_ / "server.crt", p.leaf.cert_pem);
    tarvo::testing::WriteFile(dir_ / "server.key", p.leaf.key_pem);
  }

  // Points the keystore and folder sources at files that do not exist and leaves the bundle null,
  // so the certificate text is the one source that works. A test then switches on the source it is
  // about by changing a few fields.
  NewTlsConfigParams Params() const {
    return NewTlsConfigParams{.SSLEnable = true,
                              .KeystoreParentPath = dir_ / "none.p12",
                              .SecretKey = kPass,
                              .CertFileName = dir_ / "none.crt",
                              .KeyFileName = dir_ / "none.key",
                              .CertFS = nullptr,
                              .LocalHostName = "pos.tarvo.test",
                              .CertContent = P().leaf.cert_pem,
                              .CertPrivateKey = P().leaf.key_pem};
  }

  static constexpr const char* kPass = "Ab3dE5gH7jK9mN1pQ3sT";
  tarvo::testing::TempDir dir_;
};

// The warnings and the success line, in order.
std::vector<std::string> SourceLines(const httpserver::testing::CapturingLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.level == log::Level::Warn) out.push_back("W " + line.text);
    if (line.level == log::Level::Info && !line.text.starts_with("status loading") &&
        !line.text.starts_with("certificate for")) {
      out.push_back("I " + line.text);
    }
  }
  return out;
}

// The order is keystore, folder, bundle, settings text, and the first source that yields a valid
// certificate ends the search. Each source passed over leaves one warning, so the expected lines
// grow by one as the working source moves down the list.
TEST_F(NewTlsConfigTest, SourcesAreTriedInOrder) {
  const Pki& p = P();
  auto bundle = std::make_shared<MemoryBundle>(std::map<std::string, std::string>{
      {"cert/star_pos_tarvo_test.crt.zip", ZipOf({p.leaf.cert_pem})},
      {"cert/star_pos_tarvo_test.key.zip", ZipOf({p.leaf.key_pem})}});
  // The path appears twice because the open error names it and FromStore adds it again in
  // brackets.
  const std::string no_keystore = "reading keystor file error: open " + (dir_ / "none.p12") +
                                  ": no such file or directory (" + (dir_ / "none.p12") + ")";
  const std::string no_files = "open " + (dir_ / "none.crt") + ": no such file or directory";
  struct Case {
    std::string name;
    // Alters the default parameters for one row; a row that changes nothing falls through to the
    // settings text.
    std::function<void(NewTlsConfigParams&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"keystore",
       [&](NewTlsConfigParams& q) { q.KeystoreParentPath = dir_ / "keystore.p12"; },
       {"I key store certificate is used"}},
      {"expired keystore, then folder",
       [&](NewTlsConfigParams& q) {
         // The keystore can be read here but its certificate has expired, and that must lead on to
         // the next source just as a missing file does.
         q.KeystoreParentPath = dir_ / "expired.p12";
         q.CertFileName = dir_ / "server.crt";
         q.KeyFileName = dir_ / "server.key";
       },
       {"W there is no valid certificate", "I folder certificate is used"}},
      {"bundle",
       [&](NewTlsConfigParams& q) { q.CertFS = bundle; },
       {"W " + no_keystore, "W " + no_files, "I embedded FS certificate is used"}},
      {"settings text",
       [](NewTlsConfigParams&) {},
       {"W " + no_keystore, "W " + no_files, "W empty embedded file system",
        "I embedded (environment) certificate is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTlsConfigParams q = Params();
    c.change(q);
    ScopedLogCapture log;
    auto cfg = NewTlsConfig(q);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    // Sources are alternatives and are not merged: one certificate is set even when a later source
    // would work too, as the settings text does in every row.
    ASSERT_EQ((*cfg)->certificates.size(), 1u);
    EXPECT_EQ((*cfg)->min_version, httpserver::TlsVersion::kTls12);
    EXPECT_EQ(SourceLines(*log), c.want);
    // A warning carries the error as its only argument.
    for (const auto& line : log->lines()) {
      if (line.level == log::Level::Warn) {
        EXPECT_EQ(line.args.size(), 1u);
      }
    }
  }

  // With the certificate text cleared no source is left. The call fails with the error of the last
  // source tried, and all four sources have left a warning.
  NewTlsConfigParams none = Params();
  none.CertContent.clear();
  ScopedLogCapture log;
  auto failed = NewTlsConfig(none);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "empty certificate");
  EXPECT_EQ(log->CountContaining(log::Level::Warn, ""), 4);
}

TEST_F(NewTlsConfigTest, DisabledReadsNothing) {
  NewTlsConfigParams q = Params();
  q.SSLEnable = false;
  // A keystore that would load is offered on purpose: the empty log and empty certificate list
  // then show that it was not touched. The minimum TLS version is set even so.
  q.KeystoreParentPath = dir_ / "keystore.p12";
  ScopedLogCapture log;
  auto cfg = NewTlsConfig(q);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE((*cfg)->certificates.empty());
  EXPECT_EQ((*cfg)->min_version, httpserver::TlsVersion::kTls12);
  EXPECT_TRUE(log->lines().empty());
}

TEST(CertificatesInfoTest, EveryCertificateLeafFirst) {
  const Pki& p = P();
  EXPECT_TRUE(CertificatesInfo(nullptr).empty());
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer is
  // valid during the call.
  EXPECT_TRUE(CertificatesInfo(std::make_shared<httpserver::TlsConfig>().get()).empty());

  auto pair = httpserver::TlsCertificate::FromPem(p.leaf.cert_pem + p.intermediate.cert_pem,
                                                  p.leaf.key_pem);
  ASSERT_TRUE(pair.has_value());
  httpserver::TlsConfig cfg;
  cfg.certificates.push_back(*pair);
  auto info = CertificatesInfo(&cfg);
  ASSERT_EQ(info.size(), 2u);
  // The leaf's issuer is the intermediate and the intermediate's is the root, so these two names
  // prove the order. The root itself is not in the chain and gets no entry.
  EXPECT_EQ(info[0].Issuer, "CN=Tarvo Test Intermediate,O=Tarvo Test");
  EXPECT_EQ(info[1].Issuer, "CN=Tarvo Test Root,O=Tarvo Test");
  for (const auto& i : info) {
    SCOPED_TRACE(i.Issuer);
    auto before = utils::Timestamp::ParseRfc3339(i.NotBefore);
    auto after = utils::Timestamp::ParseRfc3339(i.NotAfter);
    ASSERT_TRUE(before && after) << i.NotBefore << " " << i.NotAfter;
    EXPECT_TRUE(i.NotBefore.ends_with("Z"));
    // The default validity runs from an hour before creation to a day after it, 3600 + 86400 =
    // 90000 seconds in all.
    EXPECT_EQ(after->unix_seconds() - before->unix_seconds(), 86400 + 3600);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The certificates were made when P() was first called, perhaps by an earlier test, so the
    // start may differ from now by up to two minutes.
    EXPECT_NEAR(static_cast<double>(before->unix_seconds()), static_cast<double>(now - 3600), 120);
  }

  // The unreadable entry goes between leaf and intermediate, so the listing has to carry on past
  // it: two entries remain and one Error line is logged. CertValidate reports the same kind of
  // failure at Debug.
  cfg.certificates[0].chain.insert(cfg.certificates[0].chain.begin() + 1, "broken");
  ScopedLogCapture log;
  EXPECT_EQ(CertificatesInfo(&cfg).size(), 2u);
  EXPECT_EQ(log->CountContaining(log::Level::Error, "x509: "), 1);
}

}  // namespace
}  // namespace tarvo::certs
