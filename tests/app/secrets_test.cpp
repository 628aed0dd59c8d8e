// The secret guard over a table of both sides: texts that must be held back
// (each with the kind it is), and ordinary notes that must pass however much
// they resemble one. None of the keys below is live: they are the vendors'
// documented examples, test card numbers, or made up to the right shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/secrets.h"

using namespace ts;

namespace {

struct Secret {
  const char* name;
  std::string text;
  TSecretKind kind;
  std::string found;  // the bytes the guard must point at
};

const std::string kRsaBody =
    "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
    "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n";
const std::string kOpenSshBody =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACBRmPJw9xUrOa3o0iS5TV8JXaWSMwoxTskbg4LNJzRiNgAAAJjWd7Yg1ne2\n";
// {"alg":"HS256","typ":"JWT"} . {"sub":"1234567890","name":"John Doe","iat":1516239022} . signature
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

std::vector<Secret> Secrets() {
  const std::string rsaBlock = "-----BEGIN RSA PRIVATE KEY-----\n" + kRsaBody + "-----END RSA PRIVATE KEY-----\n";
  return {
      {"RSA private key block", "my key:\n" + rsaBlock, TSecretKind::skPrivateKey,
       "-----BEGIN RSA PRIVATE KEY-----\n" + kRsaBody.substr(0, 64)},
      {"OpenSSH private key block",
       "-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + kOpenSshBody + "-----END OPENSSH PRIVATE KEY-----",
       TSecretKind::skPrivateKey, ""},
      {"PKCS#8 key cut short after its first line", "-----BEGIN PRIVATE KEY-----\n" + kRsaBody.substr(0, 65),
       TSecretKind::skPrivateKey, ""},
      {"encrypted PEM key with its headers",
       "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,5E7B6E3B0F7A1C2D\n\n" + kRsaBody,
       TSecretKind::skPrivateKey, ""},
      {"AWS access key id in a config file", "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n",
       TSecretKind::skAwsAccessKey, "AKIAIOSFODNN7EXAMPLE"},
      {"AWS temporary key id in quotes", "key=\"ASIAY34FZKBOKMUTVV7A\"", TSecretKind::skAwsAccessKey,
       "ASIAY34FZKBOKMUTVV7A"},
      {"GitHub classic token", "token: ghp_16C7e42F292c6912E7710c838347Ae178B4a", TSecretKind::skGitHubToken,
       "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"GitHub OAuth token", "gho_16C7e42F292c6912E7710c838347Ae178B4a", TSecretKind::skGitHubToken, ""},
      {"GitHub app tokens", "user ghu_abcdefghijklmnopqrstuvwxyz0123456789 ghs_x", TSecretKind::skGitHubToken, ""},
      {"GitHub refresh token", "ghr_1B4a2e77838347a7E420ce178F2E7c6912E169246c34E1ccbF66C46812d16D5B1A9Dc86A1498",
       TSecretKind::skGitHubToken, ""},
      {"GitHub fine-grained token",
       "export GH=github_pat_11ABCDEFG0123456789abc_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVW",
       TSecretKind::skGitHubToken, ""},
      {"Slack bot token", "SLACK=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", TSecretKind::skSlackToken,
       "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
      {"Slack user token", "xoxp-2210535565-2210535567-2223485829-4b1f3c0a8e", TSecretKind::skSlackToken, ""},
      {"Google API key", "https://maps.example/api?key=AIzaSyA-1234567890abcdefghijklmnopqrstu&x=1",
       TSecretKind::skGoogleApiKey, "AIzaSyA-1234567890abcdefghijklmnopqrstu"},
      {"Stripe live secret key", "Stripe.api_key = 'sk_live_4eC39HqLyjWDarjtT1zdp7dc'", TSecretKind::skStripeKey,
       "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"JSON web token in a header", "Authorization: Bearer " + kJwt + "\n", TSecretKind::skJsonWebToken, kJwt},
      {"JSON web token without a signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", TSecretKind::skJsonWebToken, ""},
      {"Visa test card in groups of four", "card: 4111 1111 1111 1111, exp 12/29", TSecretKind::skPaymentCard,
       "4111 1111 1111 1111"},
      {"Mastercard with dashes", "5555-5555-5555-4444", TSecretKind::skPaymentCard, "5555-5555-5555-4444"},
      {"American Express 4-6-5", "Amex 3782 822463 10005.", TSecretKind::skPaymentCard, "3782 822463 10005"},
      {"Discover in one piece", "pay with 6011111111111117 today", TSecretKind::skPaymentCard, "6011111111111117"},
      {"JCB followed by its security code", "3530 1113 3330 0000 123", TSecretKind::skPaymentCard,
       "3530 1113 3330 0000"},
      {"Diners Club, 14 digits", "30569309025904", TSecretKind::skPaymentCard, ""},
      {"Visa of 13 digits", "old card 4222222222222", TSecretKind::skPaymentCard, ""},
      {"Mastercard 2-series", "2223 0031 2200 3222", TSecretKind::skPaymentCard, ""},
      {"a secret in the middle of Japanese text", "鍵は AKIAIOSFODNN7EXAMPLE です", TSecretKind::skAwsAccessKey,
       "AKIAIOSFODNN7EXAMPLE"},
  };
}

// Ordinary notes: each must pass.
std::vector<std::pair<const char*, std::string>> Ordinary() {
  return {
      {"prose that says BEGIN", "BEGIN the meeting at ten; END it by noon.\n-----BEGIN here-----"},
      {"a public key block", "-----BEGIN PUBLIC KEY-----\n" + kRsaBody + "-----END PUBLIC KEY-----\n"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\n" + kRsaBody + "-----END CERTIFICATE-----\n"},
      {"code naming the private key markers",
       "if line.startswith('-----BEGIN RSA PRIVATE KEY-----'):\n    in_key = True\n"},
      {"a how-to with an elided key", "-----BEGIN OPENSSH PRIVATE KEY-----\n...\n-----END OPENSSH PRIVATE KEY-----"},
      {"code naming key variables",
       "aws_access_key_id = os.environ['AWS_ACCESS_KEY_ID']\nGITHUB_TOKEN = os.getenv('GITHUB_TOKEN')\n"
       "stripe.api_key = settings.STRIPE_SECRET_KEY  # sk_live_ keys only in the vault\n"},
      {"prefixes alone", "tokens start with ghp_, gho_ or github_pat_; AWS ids with AKIA; Google keys with AIza"},
      {"a prefix inside a word", "XAKIAIOSFODNN7EXAMPLE and lighp_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"an AKIA word too short", "AKIA1234567890"},
      {"hugs", "xoxo-see you soon, xoxo-bye"},
      {"a base64 blob",
       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="},
      {"dotted base64 that is no token", "eyJhIjoxfQ.eyJiIjoyfQ.c2ln (a JSON without alg)"},
      {"a version string", "upgraded from 1.2.3 to 1.2.4; build 20240517.1"},
      {"a long order number", "order 12345678901234567 shipped"},
      {"a number of 20 digits", "id 41111111111111111111"},
      {"a Luhn-valid number of no network", "reference 1234 5678 9012 3452"},
      {"a card-shaped number failing Luhn", "4111 1111 1111 1112"},
      {"a phone number", "call +1 415 555 2671 or +44 20 7946 0958"},
      {"an IBAN", "DE89 3704 0044 0532 0130 00"},
      {"dates and times", "2024-05-17 10:22:31, 17.05.2024, 05/17/2024"},
      {"a table of numbers", "4000 4001 4002\n5500 5501 5502\n"},
      {"a decimal number", "pi is 3.14159265358979323846 and e is 2.71828182845904523536"},
      {"groups with mixed separators", "4111 1111-1111 1111"},
      {"a UUID", "550e8400-e29b-41d4-a716-446655440000"},
      {"a commit hash", "fixed in 9fceb02d0ae598e95dc970b74767f19372d61af8"},
      {"Japanese text", "今日は晴れです。会議は十時から。"},
      {"an empty note", ""},
  };
}

}  // namespace

TEST(SecretGuard, HoldsBackEverySecretOfTheTableAndSaysWhatItIs) {
  const auto secrets = Secrets();
  ASSERT_GE(secrets.size(), 20u);
  for (const Secret& s : secrets) {
    const std::optional<TSecretFind> found = FindSecret(s.text);
    ASSERT_TRUE(found.has_value()) << s.name;
    EXPECT_EQ(found->kind, s.kind) << s.name;
    if (!s.found.empty()) {
      EXPECT_EQ(s.text.substr(found->at, found->length), s.found) << s.name;
    }
    EXPECT_FALSE(SecretKindName(found->kind).empty());
  }
}

TEST(SecretGuard, LetsOrdinaryNotesPass) {
  const auto ordinary = Ordinary();
  ASSERT_GE(ordinary.size(), 20u);
  for (const auto& [name, text] : ordinary) {
    const std::optional<TSecretFind> found = FindSecret(text);
    if (found)
      ADD_FAILURE() << name << ": taken for " << SecretKindName(found->kind) << " at \""
                    << text.substr(found->at, found->length) << '"';
  }
}

TEST(SecretGuard, FindsASecretAtEitherEndOfALargeNote) {
  // A megabyte of ordinary text with digits, base64 and "eyJ" in it.
  std::string big;
  while (big.size() < (1u << 20)) big += "Line 4000 4001 eyJhIjoxfQ ghp_short AKIA BEGIN iVBORw0KGgo= xoxo- 3.14\n";
  EXPECT_FALSE(FindSecret(big).has_value());
  EXPECT_TRUE(FindSecret("AKIAIOSFODNN7EXAMPLE " + big).has_value());
  EXPECT_TRUE(FindSecret(big + "4111111111111111").has_value());
  // One run of digit groups a megabyte long is read in one pass, not once
  // from each of its digits.
  std::string digits;
  while (digits.size() < (1u << 20)) digits += "1 2 3 4 5 6 7 8 9 0 ";
  EXPECT_FALSE(FindSecret(digits).has_value());
  EXPECT_TRUE(FindSecret(digits + "\n5555555555554444").has_value());
}

TEST(SecretGuard, LuhnCheck) {
  EXPECT_TRUE(LuhnValid("79927398713"));
  EXPECT_FALSE(LuhnValid("79927398710"));
  EXPECT_TRUE(LuhnValid("4111111111111111"));
  EXPECT_FALSE(LuhnValid(""));
  EXPECT_FALSE(LuhnValid("4111 1111"));
}
