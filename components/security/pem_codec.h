#pragma once
// PEM armour: reading one block (or passing DER through) and writing armoured text.
//
// A block as read: any text, a line holding the label, optional header lines ("Name: value", a value
// continued on the next line after a backslash), the base64 body, and a line with "---" followed somewhere by
// the label again. "BEGIN" and "END" are not checked and five dashes are not required, so "---- BEGIN SSH2
// PUBLIC KEY
// ----" reads like "-----BEGIN CERTIFICATE-----". Input holding any byte above 127 is binary (DER) and is
// passed through unchanged. Every scan stops at the end of the data, whatever the data: nothing is read
// outside it.
//
// Encrypted bodies ("DEK-Info" naming DES-EDE3-CBC, 3des-cbc, DES-EDE3-CFB or AES-128-CBC) are decrypted
// with the password; a body whose DEK-Info names another cipher is handed on as it is. A wrong password
// does not fail here: the garbage goes on and the reader of the key structure refuses it. Pure functions;
// never throw; thread-safe.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kPemNotFound = 1424;       // no block with the label
inline constexpr int32_t kPemUnknownCipher = 2001;  // a cipher name decryptPemBody does not know

// What the header lines of a block said: the cipher of "DEK-Info" (up to its comma) and the IV its hex
// digits spell.
struct PemHeaderInfo {
    StringBuffer cipher;
    StringBuffer iv;
};

// Decodes the block labelled `label` (a plain, case-sensitive substring search: "CERTIFICATE REQUEST" finds
// "NEW CERTIFICATE REQUEST") into `out`. Without the label, mustFind gives kPemNotFound; otherwise the whole
// text is read as the block. A block without a later "---" followed by the label gives kPemNotFound.
// `password` decrypts an encrypted body. 0, kPemNotFound, 200 or a code of decryptPemBody; on failure `out`
// holds whatever was decoded so far. `info`, when given, receives the header findings.
int32_t pemDecode(StringBuffer& out, const char* label, const void* data, int32_t length,
                  const char* password, bool mustFind, PemHeaderInfo* info = nullptr) noexcept;

// Whether decryptPemBody knows the cipher a "DEK-Info" line names (exact text, as the decoder compares).
bool pemCipherSupported(const char* name) noexcept;

// Decrypts `body` in place: DES-EDE3-CBC and 3des-cbc (triple DES, CBC), DES-EDE3-CFB (triple DES, CFB) or
// AES-128-CBC, no padding (a padded body keeps its padding bytes). The key is the first 24 (16 for AES)
// bytes of MD5 blocks over the previous block, the password and the first eight IV bytes (with sshForm:
// the password first, and a zero IV of the cipher's block size, 8 or 16 bytes, instead of `iv`). 0, 2001
// (another name), or a code of the key derivation or the cipher engine (2006 for an IV the cipher does not
// take).
int32_t decryptPemBody(const char* cipher, StringBuffer& body, const char* password, const void* iv,
                       int32_t ivLength, bool sshForm) noexcept;

// "-----BEGIN label-----\r\n", the base64 of the bytes in 64-character lines joined by "\r\n" (none after the
// last), "\r\n-----END label-----\r\n". `out` is cleared first and again on failure. 0 or 200.
int32_t pemWriteArmour(StringBuffer& out, const char* label, const void* bytes, int32_t length) noexcept;

// Armour with d = min(dashCount, 5) dashes and 5 - d blanks on each side ("---- BEGIN SSH2 PUBLIC KEY ----"
// for 4), the header text when given (its trailing line breaks replaced by one "\r\n"), the base64 in lines
// of lineLength characters (64 when lineLength is not a multiple of 4) and "\r\n" after the last, then the
// end line. No bytes: `out` stays empty. 0 or 200.
int32_t writeArmourLines(StringBuffer& out, const char* label, const void* bytes, int32_t length,
                         int32_t dashCount, int32_t lineLength, const char* header) noexcept;

}  // namespace dorvane::components
