#pragma once
// The conformance suite of veltra-feedd's stores: every store (FeedStore) passes the same
// tests, through the interface alone. A store joins by one factory line in
// store_conformance_test.cpp.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "feedd/store.hpp"

namespace feedd_test {

struct StoreFactory {
  std::string name;  // the test name's suffix
  // A new, empty store keeping its data in `dir`, reading the results database at
  // `results_db` (a file that may not exist yet).
  std::function<std::unique_ptr<veltra_feedd::FeedStore>(const std::filesystem::path& dir,
                                                         const std::string& results_db)>
      make;
};

}  // namespace feedd_test
