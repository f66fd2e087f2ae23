/*
 * Checks Ed25519 keys and signatures in three steps: against the standard's vectors, against fresh
 * random keys with altered input, and in their exact text form. Text is parsed into binary values,
 * Sign and Verify work on those, and KeyText and SignatureText turn them back into hexadecimal
 * with a final line feed. Malformed text is reported as an error whose message the tests compare
 * in full, while a signature that does not match is just a false result.
 */
#include "ferry/base/Signature.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

// RFC 8032, section 7.1, test 1 (the empty message) and test 2 (one byte, 0x72).
const std::string RFC_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f\n";
const std::string RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\n";
const std::string RFC_EMPTY_SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b\n";
const std::string RFC2_SECRET = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108\n";
const std::string RFC2_SIGNATURE =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00\n";

}  // namespace

TEST(Signature, MatchesTheStandardsTestVectors) {
    Ed25519Key secret = ParseKeyText(RFC_SECRET, "secret");
    EXPECT_EQ(KeyText(PublicKeyOf(secret)), RFC_PUBLIC);
    // Ed25519 signing draws no random numbers, so a key and a message have exactly one signature
    // and the text can be compared whole.
    EXPECT_EQ(SignatureText(Sign(secret, "", 0)), RFC_EMPTY_SIGNATURE);
    const char message[] = {0x72};
    EXPECT_EQ(SignatureText(Sign(ParseKeyText(RFC2_SECRET, "secret"), message, 1)), RFC2_SIGNATURE);
    EXPECT_TRUE(Verify(ParseKeyText(RFC_PUBLIC, "public"), "", 0, ParseSignatureText(RFC_EMPTY_SIGNATURE, "sig")));
}

TEST(Signature, HoldsOnlyForTheSameBytesAndKey) {
    Ed25519Key secret = GenerateSecretKey(), other = GenerateSecretKey();
    EXPECT_NE(secret, other);
    const std::string data = "[Version 1.1]\nfolder=release\n";
    Ed25519Signature signature = Sign(secret, data.data(), data.size());
    EXPECT_TRUE(Verify(PublicKeyOf(secret), data.data(), data.size(), signature));

    std::string tampered = data;
    // Index 3 is the 'r' of "[Version"; flipping its lowest bit makes it an 's', the smallest
    // change a message can have.
    tampered[3] ^= 0x01;
    Ed25519Signature flipped = signature;
    flipped[10] ^= 0x80;
    EXPECT_FALSE(Verify(PublicKeyOf(secret), tampered.data(), tampered.size(), signature));
    // The message without its final line feed: the length passed in is part of what is signed.
    EXPECT_FALSE(Verify(PublicKeyOf(secret), data.data(), data.size() - 1, signature));
    EXPECT_FALSE(Verify(PublicKeyOf(other), data.data(), data.size(), signature));
    EXPECT_FALSE(Verify(PublicKeyOf(secret), data.data(), data.size(), flipped));
    EXPECT_FALSE(Verify(PublicKeyOf(secret), data.data(), data.size(), Ed25519Signature{}));
}

TEST(Signature, ReadsOnlyTheExactFileForm) {
    const std::string key(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        // The expected messages give the number of hexadecimal digits before the first other
        // character, then the rest in quotes. Unprintable bytes appear as \x escapes, and a long
        // rest is cut after 16 characters, as in the PEM row.
        std::string error;  // empty: accepted
    };
    const Case keys[] = {
        {"digits and a line feed", key + "\n", ""},
        {"no final line feed", key, ""},
        {"upper case", std::string(64, 'F') + "\n", ""},
        {"too short", key.substr(1) + "\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 63 digits followed by "
         "\"\\x0a\""},
        {"too long", key + "a\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 65 digits followed by "
         "\"\\x0a\""},
        {"carriage return", key + "\r\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 64 digits followed by "
         "\"\\x0d\\x0a\""},
        {"two lines", key + "\n\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 64 digits followed by "
         "\"\\x0a\\x0a\""},
        {"not a digit", key.substr(0, 10) + "g" + key.substr(11) + "\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 10 digits followed by "
         "\"gaaaaaaaaaaaaaaa...\""},
        {"PEM instead", "-----BEGIN PUBLIC KEY-----\n",
         "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 0 digits followed by "
         "\"-----BEGIN PUBLI...\""},
        {"empty", "", "K is not an Ed25519 key: expected 64 hexadecimal digits and a line feed, found 0 digits"},
    };
    for (const Case& c : keys) {
        CapturingLogger capture;
        std::string error = ErrorOf([&] { ParseKeyText(c.text, "K"); });
        // A row without an error text expects the "<no error>" that ErrorOf returns when nothing
        // was thrown.
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error) << c.name;
    }
    // Upper case is accepted on input but never written back: the key comes out in lower case.
    EXPECT_EQ(KeyText(ParseKeyText(std::string(64, 'F'), "K")), std::string(64, 'f') + "\n");

    CapturingLogger capture;
    // A key's text is a well-formed start of a signature, so only the count of 64 digits instead
    // of 128 gives it away.
    EXPECT_EQ(ErrorOf([&] { ParseSignatureText(key + "\n", "S"); }),
              "S is not an Ed25519 signature: expected 128 hexadecimal digits and a line feed, found 64 digits "
              "followed by \"\\x0a\"");
    ScopedTempDir dir;
    WriteFile(dir / "k.pub", key + "\n");
    WriteFile(dir / "f.sig", "x");
    EXPECT_EQ(KeyText(ReadKeyFile(dir / "k.pub")), key + "\n");
    // The file reader puts the kind of file and its path where the parser's caller gave a label.
    // The 'x' is no hexadecimal digit, hence 0 digits.
    EXPECT_EQ(ErrorOf([&] { ReadSignatureFile(dir / "f.sig"); }),
              "Signature file " + dir / "f.sig" +
                  " is not an Ed25519 signature: expected 128 hexadecimal digits and a line feed, found 0 digits "
                  "followed by \"x\"");
}
