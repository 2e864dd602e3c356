// The JSON benchmark's simdjson peers: a change-feed page read into ChangesPage through
// simdjson's DOM and through its On-Demand interface. They live in a source of their own,
// built for this machine's instruction set (-march=native) where the compiler allows it: the
// On-Demand interface is compiled into the program, and without that it would run simdjson's
// portable scalar kernel rather than its fastest one. Our own reader is not built so.
#pragma once

#include <memory>
#include <string_view>

#include "vesk/types/changes.hpp"

namespace vesk::bench {

class SimdjsonPages {
 public:
  // Keeps a padded copy of `body` and one parser of each interface for all the reads.
  explicit SimdjsonPages(std::string_view body);
  ~SimdjsonPages();
  SimdjsonPages(const SimdjsonPages&) = delete;
  SimdjsonPages& operator=(const SimdjsonPages&) = delete;

  types::ChangesPage dom();
  types::ChangesPage on_demand();

 private:
  struct Parsers;
  std::unique_ptr<Parsers> parsers_;
};

}  // namespace vesk::bench
