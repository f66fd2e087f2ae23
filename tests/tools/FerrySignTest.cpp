// ferry keygen, sign and verify, and their agreement with the openssl command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ferry/base/Signature.h"
#include "support/TestSupport.h"

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

struct Outcome {
    int status;
    std::string out;  // standard output and error
};

// Both streams are merged into one string, so a test can check result lines and error messages
// together with a single run.
Outcome RunFerry(const std::string& args) {
    Outcome outcome;
    outcome.out = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " " + args + " 2>&1", &outcome.status);
    return outcome;
}

std::string Hex(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    // The loop variable is unsigned because a plain char of 0x80 or more may be negative and would
    // index before the table. The byte 0xAF gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        text += DIGITS[c >> 4];
        text += DIGITS[c & 15];
    }
    return text;
}

std::string Unhex(const std::string& text) {
    std::string bytes;
    // Decoding stops at a newline, so the text of a key or signature file can be passed as it was
    // read. An unpaired last digit is ignored.
    for (size_t i = 0; i + 1 < text.size() && text[i] != '\n'; i += 2)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// A DER SubjectPublicKeyInfo of an Ed25519 key is this prefix and the raw 32 bytes.
const std::string ED25519_SPKI_PREFIX = Unhex("302a300506032b6570032100");

// Each test starts with two files to sign and two independent key pairs in a fresh directory. The
// second pair serves as the wrong key.
class FerrySign : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "a.iniz", "first release file");
        // The explicit length of 6 + 1 + 4 = 11 keeps the zero byte and what follows it; without
        // it the string would end at "second". A tool that treated the file as text would be
        // caught by this.
        WriteFile(dir / "b.zip", std::string("second\0file", 11));
        // A fatal failure in SetUp keeps the test body from running, so no test works with keys
        // that were not made.
        ASSERT_EQ(RunFerry("keygen " + ShellQuote(dir / "k.sec") + " " + ShellQuote(dir / "k.pub")).status, 0);
        ASSERT_EQ(RunFerry("keygen " + ShellQuote(dir / "other.sec") + " " + ShellQuote(dir / "other.pub")).status, 0);
    }
    // The files are passed in a fixed order, a.iniz and then b.zip, and the expected outputs below
    // rely on it.
    Outcome Verify(const std::string& key = "k.pub") {
        return RunFerry("verify " + ShellQuote(dir / key) + " " + ShellQuote(dir / "a.iniz") + " " +
                        ShellQuote(dir / "b.zip"));
    }
    ScopedTempDir dir;
};

}  // namespace

TEST_F(FerrySign, KeygenMakesAPrivateSecretAndNeverOverwrites) {
    struct stat info;
    ASSERT_EQ(stat((dir / "k.sec").c_str(), &info), 0);
    // The mask keeps only the permission bits; the secret must be readable and writable by its
    // owner and nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Ferry::Ed25519Key secret = Ferry::ReadKeyFile(dir / "k.sec");
    // The public file must hold exactly the text of the key derived from the secret file, so the
    // two files belong together.
    EXPECT_EQ(Ferry::KeyText(Ferry::PublicKeyOf(secret)), ReadFile(dir / "k.pub"));
    EXPECT_NE(ReadFile(dir / "k.sec"), ReadFile(dir / "other.sec"));

    const std::string before = ReadFile(dir / "k.sec");
    struct Case {
        std::string secret, publicKey, taken;
    };
    // In each case one of the two names is taken and the other is free, once for the secret and
    // once for the public key.
    const Case cases[] = {{"k.sec", "new.pub", "k.sec"}, {"new.sec", "k.pub", "k.pub"}};
    for (const Case& c : cases) {
        Outcome again = RunFerry("keygen " + ShellQuote(dir / c.secret) + " " + ShellQuote(dir / c.publicKey));
        EXPECT_EQ(again.status, 1) << c.taken;
        EXPECT_EQ(again.out, "ERROR: " + dir / c.taken + " exists already; a key file is never overwritten\n");
        // The free name must not have been created either. A refused run therefore has to check
        // both names before it writes one, or remove what it wrote.
        EXPECT_NE(stat((dir / "new.pub").c_str(), &info), 0);
        EXPECT_NE(stat((dir / "new.sec").c_str(), &info), 0);
    }
    EXPECT_EQ(ReadFile(dir / "k.sec"), before);
    EXPECT_EQ(RunFerry("keygen " + ShellQuote(dir / "only-one")).status, 2);
}

// Starts from two good signatures, then spoils b.zip or its signature in one way at a time. The
// line for a.iniz must stay the same throughout, which shows that each file is judged on its own.
TEST_F(FerrySign, VerifyHoldsOnlyForTheSignedBytesAndKey) {
    ASSERT_EQ(RunFerry("sign " + ShellQuote(dir / "k.sec") + " " + ShellQuote(dir / "a.iniz") + " " +
                       ShellQuote(dir / "b.zip"))
                  .status,
              0);
    Outcome good = Verify();
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(good.out, dir / "a.iniz" + ": signature holds\n" + dir / "b.zip" + ": signature holds\n");

    // Kept so that the loop can put both files back after each case; otherwise the damage of one
    // case would carry over into the next.
    const std::string signedB = ReadFile(dir / "b.zip"), signatureB = ReadFile(dir / "b.zip.sig");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string key;
        std::string message;  // about b.zip
    };
    const Case cases[] = {
        {"one byte changed", [&] { WriteFile(dir / "b.zip", std::string("Second\0file", 11)); }, "k.pub",
         "signature " + dir / "b.zip.sig" + " does not match the key"},
        {"signature missing", [&] { std::remove((dir / "b.zip.sig").c_str()); }, "k.pub",
         "no signature file " + dir / "b.zip.sig"},
        {"another file's signature", [&] { WriteFile(dir / "b.zip.sig", ReadFile(dir / "a.iniz.sig")); }, "k.pub",
         "signature " + dir / "b.zip.sig" + " does not match the key"},
        {"signed by another key",
         [&] {
             // Signing replaces the existing b.zip.sig, unlike keygen, which refuses to overwrite.
             // The result is a well-formed signature made with a key that does not belong to
             // k.pub.
             RunCommand(ShellQuote(FERRY_TOOL_PATH) + " sign " + ShellQuote(dir / "other.sec") + " " +
                        ShellQuote(dir / "b.zip"));
         },
         "k.pub", "signature " + dir / "b.zip.sig" + " does not match the key"},
    };
    for (const Case& c : cases) {
        c.spoil();
        Outcome bad = Verify(c.key);
        EXPECT_EQ(bad.status, 1) << c.name;
        EXPECT_EQ(bad.out, dir / "a.iniz" + ": signature holds\n" + dir / "b.zip" + ": " + c.message + "\n") << c.name;
        // Both files are restored whichever was spoiled, so the cases do not depend on their
        // order.
        WriteFile(dir / "b.zip", signedB);
        WriteFile(dir / "b.zip.sig", signatureB);
    }
    // Text that cannot be a signature is reported as an ERROR naming the signature file, not as a
    // mismatch. The result for a.iniz, which comes earlier, must still be in the output.
    WriteFile(dir / "b.zip.sig", "garbage\n");
    Outcome unreadable = Verify();
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.out.find(dir / "a.iniz" + ": signature holds\n"), std::string::npos) << unreadable.out;
    EXPECT_NE(unreadable.out.find("ERROR: Signature file " + dir / "b.zip.sig" + " is not an Ed25519 signature"),
              std::string::npos)
        << unreadable.out;
    // The signatures are restored except for the garbage one, and the key is wrong for both files.
    EXPECT_EQ(Verify("other.pub").status, 1);
    // Here a file that is no key stands in the key's place. The number of arguments is right, so
    // the exit code is 1 and not the 2 of a usage error.
    EXPECT_EQ(RunFerry("verify " + ShellQuote(dir / "a.iniz") + " " + ShellQuote(dir / "a.iniz")).status, 1);
}

// The raw forms agree with the openssl command line both ways, so a maintainer may use either.
TEST_F(FerrySign, SignaturesAgreeWithTheOpensslCommandLine) {
    int status = -1;
    const std::string pem = ShellQuote(dir / "openssl.pem");
    RunCommand("openssl genpkey -algorithm ed25519 -out " + pem, &status);
    ASSERT_EQ(status, 0);
    // PKCS#8 and SubjectPublicKeyInfo of Ed25519 end in the raw seed and the raw public key.
    std::string der = RunCommand("openssl pkey -in " + pem + " -outform DER", &status);
    ASSERT_EQ(status, 0);
    std::string pubDer = RunCommand("openssl pkey -in " + pem + " -pubout -outform DER", &status);
    ASSERT_EQ(status, 0);
    // Confirms the layout before the last 32 bytes are cut out below: a prefix of 12 bytes and
    // then the raw key, 44 bytes in all.
    ASSERT_EQ(pubDer.substr(0, ED25519_SPKI_PREFIX.size()), ED25519_SPKI_PREFIX);
    // The tool's key files are hex text with a newline, so the raw bytes cut from the DER forms
    // are written that way.
    WriteFile(dir / "openssl.sec", Hex(der.substr(der.size() - 32)) + "\n");
    WriteFile(dir / "openssl.pub", Hex(pubDer.substr(pubDer.size() - 32)) + "\n");

    // With -rawin openssl signs the message itself instead of treating the input as a digest made
    // beforehand.
    std::string sig =
        RunCommand("openssl pkeyutl -sign -inkey " + pem + " -rawin -in " + ShellQuote(dir / "a.iniz"), &status);
    ASSERT_EQ(status, 0);
    // First direction: a signature made by openssl, stored as hex under the name the tool looks
    // for.
    WriteFile(dir / "a.iniz.sig", Hex(sig) + "\n");
    Outcome verified = RunFerry("verify " + ShellQuote(dir / "openssl.pub") + " " + ShellQuote(dir / "a.iniz"));
    EXPECT_EQ(verified.status, 0) << verified.out;

    ASSERT_EQ(RunFerry("sign " + ShellQuote(dir / "openssl.sec") + " " + ShellQuote(dir / "b.zip")).status, 0);
    // Opposite direction: openssl reads the signature as raw bytes, while the tool stores it as
    // hex text.
    WriteFile(dir / "b.sig.bin", Unhex(ReadFile(dir / "b.zip.sig")));
    WriteFile(dir / "pub.der", ED25519_SPKI_PREFIX + Unhex(ReadFile(dir / "k.pub")));
    std::string checked = RunCommand("openssl pkeyutl -verify -inkey " + pem + " -rawin -in " +
                                         ShellQuote(dir / "b.zip") + " -sigfile " + ShellQuote(dir / "b.sig.bin"),
                                     &status);
    EXPECT_EQ(status, 0) << checked;
    EXPECT_NE(checked.find("Signature Verified Successfully"), std::string::npos) << checked;
    // And one made with the tool's own key, through a DER public key.
    ASSERT_EQ(RunFerry("sign " + ShellQuote(dir / "k.sec") + " " + ShellQuote(dir / "b.zip")).status, 0);
    // b.zip has just been signed again with k.sec, so the raw copy must be refreshed; the one from
    // before belongs to the openssl key.
    WriteFile(dir / "b.sig.bin", Unhex(ReadFile(dir / "b.zip.sig")));
    checked = RunCommand("openssl pkeyutl -verify -pubin -keyform DER -inkey " + ShellQuote(dir / "pub.der") +
                             " -rawin -in " + ShellQuote(dir / "b.zip") + " -sigfile " + ShellQuote(dir / "b.sig.bin"),
                         &status);
    EXPECT_EQ(status, 0) << checked;
}
