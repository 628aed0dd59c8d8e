// URLs split into their parts, form-value encoding, relative path merging and
// the small token helpers the HTTP client is built from. Texts are byte strings
// in the system code page; positions are 1-based, 0 meaning "not found".
#pragma once

#include <string>
#include <string_view>

#include "runtime/object.h"

namespace ts {

// A URL as protocol://user:password@host:port/path/document?params#bookmark.
// Every part is kept as text exactly as written; nothing is decoded.
class TNetURI : public TObject {
public:
  TNetURI() = default;
  explicit TNetURI(std::string_view url);

  // Splits `url` into the fields below, replacing all of them.
  void SetURI(std::string_view url);
  // Joins the fields again. Raises ENetURIException when protocol or host is empty.
  std::string GetFullURI(bool withCredentials = true, bool withBookmark = true) const;
  // Remembers the complete form in FullText and returns the form without
  // credentials and bookmark (the one that may be shown or sent to a proxy).
  std::string URI();

  // Class-level: encodes one form value for an application/x-www-form-urlencoded body.
  static std::string EncodeParamValue(std::string_view value);

  std::string FullText;  // last URL parsed or composed
  std::string Protocol;  // "http", without "://"
  std::string Host;
  std::string Port;      // as text; empty when the URL gave none
  std::string Path;      // directory part, "/a/b/" for absolute URLs
  std::string Document;  // last path segment
  std::string Params;    // query with its leading "?" (or "=", see SetURI)
  std::string Bookmark;  // fragment, without "#"
  std::string Username;
  std::string Password;
};

// Substring search used throughout the HTTP client: never matches starting in
// the middle of a double-byte character of the system code page.
size_t NetPos(std::string_view needle, std::string_view haystack);

// Resolves `path` against the directory `base`: "..", "." segments and runs of
// "/" are folded; an absolute path is returned unchanged.
std::string MergePath(std::string_view base, std::string_view path, std::string_view delimiter = "/");

// Returns the text before the first `delimiter` (the whole input when absent);
// with `remove` the input keeps only what follows the delimiter (or becomes empty).
std::string CutToken(std::string& input, std::string_view delimiter = " ", bool remove = true,
                     bool caseSensitive = true);

// Position of the last case-insensitive occurrence of `needle` starting at or
// before `start` (-1: anywhere), or 0.
size_t FindLast(std::string_view needle, std::string_view haystack, long start = -1);

}  // namespace ts
