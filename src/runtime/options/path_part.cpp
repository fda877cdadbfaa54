/*
 * Swaps the first occurrence of a part in a path for a replacement and normalises the result by
 * text alone, without asking the file system. ReplacePathPart joins the pieces around the match
 * and hands them to Clean; the list form does this for each path in order.
 */
#include "runtime/options/path_part.h"

namespace bp::options {
namespace {

// Lexical clean of a slash-separated path, as Go's path.Clean.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..": "a/../../b" gives
      // "../b". At a rooted start it is dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement) {
  if (part.empty()) return std::string(path);
  size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  for (std::string_view piece : {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(piece);
  }
  // Clean turns empty text into ".", so a path that was only the part, with an empty replacement,
  // has to return "" here.
  if (joined.empty()) return std::string();
  return Clean(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view part,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace bp::options
