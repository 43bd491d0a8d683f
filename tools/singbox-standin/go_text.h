// Parsers and quoting that behave like the Go standard library routines sing-box calls, so that
// accepted values and error texts match the real program byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace standin {

// strconv.Quote.
std::string go_quote(std::string_view text);
// The single-quoted character form encoding/json uses in syntax errors ('x', '\'', '\x01').
std::string go_quote_char(unsigned char c);

// netip.ParseAddr and netip.ParsePrefix, with their error texts.
kv::Status parse_addr(std::string_view text);
kv::Status parse_prefix(std::string_view text);

// net.isDomainName: true for a syntactically valid name with at least one non-digit label byte,
// so IP literals are not domain names.
bool is_domain_name(std::string_view text);

// base64.RawURLEncoding.DecodeString; error "illegal base64 data at input byte K".
kv::Result<std::vector<std::uint8_t>> decode_base64_raw_url(std::string_view text);

// hex.Decode into a buffer of `capacity` bytes. Go writes past the end of a short buffer and
// panics; `overrun_at` then holds the index it wrote to.
struct HexIntoFixed {
  std::string error;  // "encoding/hex: ..." when the text is bad
  std::size_t overrun_at = 0;
  bool overran = false;
};
HexIntoFixed hex_decode_into(std::string_view text, std::size_t capacity);

// time.ParseDuration extended with the "d" (day) unit, as sing-box accepts it. `zero` tells
// whether the duration is zero.
kv::Status parse_duration(std::string_view text, bool* zero = nullptr);

// strconv.ParseUint: the value, or the error ("strconv.ParseUint: parsing \"x\": invalid
// syntax", "... value out of range"). Base 0 reads the 0x, 0o, 0b and 0 prefixes and "_"
// separators as Go does.
kv::Result<std::uint64_t> parse_uint(std::string_view text, int base, int bits);

// One block as encoding/pem's Decode finds it.
struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::vector<std::uint8_t> bytes;
};
// The first block in `data`, with what follows it in `rest`; nothing (and `rest` = `data`) when
// there is none.
std::optional<PemBlock> pem_decode(std::string_view data, std::string_view& rest);

// Whether crypto/x509's CertPool.AppendCertsFromPEM takes a certificate from the text: a
// "CERTIFICATE" block without headers whose bytes are laid out as a DER certificate (a sequence
// holding exactly a sequence, a sequence and a bit string). The certificate's fields are not
// parsed further.
bool has_pem_certificate(std::string_view data);

// A JSON number literal after a round trip through float64, written the way encoding/json
// writes a float64 ("443.0" -> "443", "4.43e2" -> "443", 1e21 -> "1e+21"). A literal out of
// float64's range comes back unchanged.
std::string go_float_text(std::string_view literal);

// url.PathUnescape's error for the text: "invalid URL escape \"%zz\"", or empty when it decodes.
std::string path_unescape_error(std::string_view text);

// strconv.ParseBool, for environment switches. Unparseable text counts as false.
bool go_true(std::string_view text);

}  // namespace standin
