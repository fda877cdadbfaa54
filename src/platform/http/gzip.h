#pragma once
// gzip streams of whole request and reply bodies, built in memory. Pure functions, safe from any
// thread.
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::http {

// The gzip stream of `data` at a zlib level (-1 the codec's default, 0 stored, 1..9); any other
// level is "gzip: invalid compression level: <level>".
Result<std::string> Gzip(std::string_view data, int level);

// The content of one gzip stream (bytes after its end are ignored). A stream that stops early is
// "unexpected EOF"; anything that is no gzip stream, or whose check sum fails, "gzip: invalid header".
Result<std::string> Gunzip(std::string_view data);

}  // namespace bp::http
