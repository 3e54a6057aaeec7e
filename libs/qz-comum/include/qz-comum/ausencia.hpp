#pragma once
// Telling a missing file from one that exists but cannot be read: callers that would replace
// a missing file must never take an unreadable one for missing.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace qz::arquivos {

// True only when nothing is at the path (not even a broken link).
inline bool nao_existe(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace qz::arquivos
