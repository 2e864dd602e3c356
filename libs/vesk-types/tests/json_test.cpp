#include "vesk/types/json.hpp"

#include <gtest/gtest.h>

#include "vesk/types/error.hpp"

namespace vesk::types {
namespace {

struct Inner {
  Uuid id;
  std::string name;
  static constexpr auto json() {
    using R = Inner;
    return json::record<R>("Inner", json::field("id", &R::id), json::field("name", &R::name));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Wrapped {
  Status status;
  Inner inner;
  static constexpr auto json() {
    using R = Wrapped;
    return json::record<R>("Wrapped", json::field("status", &R::status),
                           json::field("inner", &R::inner));
  }
};

TEST(Json, Smoke) {
  auto w = json::read<Wrapped>(
      R"({"status":"ok","inner":{"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","name":"a"}})");
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(w->inner.name, "a");
  EXPECT_EQ(json::write(w->inner),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"a"})");
}

}  // namespace
}  // namespace vesk::types
