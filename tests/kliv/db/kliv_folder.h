/*
 * Makes a unique folder from the /tmp template, writes the image to kliv.dat inside it, and
 * deletes both on destruction; copying is deleted so two objects never remove the same folder.
 */
#pragma once

// A temporary voice folder holding a kliv.dat image; removed with the object.

#include <cstdio>
#include <string>

#include <unistd.h>

#include "kliv/db/kliv_images.h"

namespace kliv_test {

class KlivFolder {
 public:
  explicit KlivFolder(const Bytes& database) {
    char pattern[] = "/tmp/tkz_kliv_XXXXXX";
    // If mkdtemp fails, path_ stays empty and File() becomes "/kliv.dat".
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
    Write(database);
  }
  ~KlivFolder() {
    // The file goes first because rmdir removes only an empty folder.
    std::remove(File().c_str());
    rmdir(path_.c_str());
  }
  KlivFolder(const KlivFolder&) = delete;
  KlivFolder& operator=(const KlivFolder&) = delete;

  void Write(const Bytes& database) const {
    FILE* file = std::fopen(File().c_str(), "wb");
    if (file == nullptr) return;
    // An empty image still leaves an empty kliv.dat.
    if (!database.empty()) std::fwrite(database.data(), 1, database.size(), file);
    std::fclose(file);
  }
  // Without a trailing separator.
  const std::string& Path() const { return path_; }
  std::string WithSeparator() const { return path_ + "/"; }
  std::string File() const { return path_ + "/kliv.dat"; }

 private:
  std::string path_;
};

}  // namespace kliv_test
