/*
 * Exercises the C functions that allocate, copy into, grow and free the byte buffers passed across
 * the library boundary. Each buffer belongs to whoever holds the returned struct until it goes
 * back through reserve or free, and failures come back in a call status with code 2 and a message
 * that is itself a buffer to free. One test goes through a C translation unit, and the last loads
 * the shared library at run time, so the same calls are also made through looked-up symbols.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "support/call_status.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk_ffi.h"

// Defined in c_header.c and compiled as C. It returns 1 when the bytes came back and were freed
// and 0 otherwise, so success is not zero here.
extern "C" int vesk_ffi_c_round_trip(void);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The message of a code-2 status, freeing its buffer.
std::string failure(FfiCallStatus& st) {
  EXPECT_EQ(st.code, 2);
  // Lifting uses up the error buffer, so call this once per status.
  auto text = vesk::ffi::lift_text(st.error_buffer);
  return text ? *text : text.error();
}

TEST(Buffers, AllocFromBytesReserveFree) {
  auto st = fresh();
  auto zero = ffi_vesk_ffi_buffer_alloc(0, &st);
  EXPECT_EQ(zero.len, 0u);
  EXPECT_EQ(zero.capacity, 0u);
  ffi_vesk_ffi_buffer_free(zero, &st);

  auto five = ffi_vesk_ffi_buffer_alloc(5, &st);
  EXPECT_EQ(five.len, 5u);
  EXPECT_EQ(five.capacity, 5u);
  EXPECT_EQ(Bytes(five.data, five.data + 5), Bytes(5, 0));
  ffi_vesk_ffi_buffer_free(five, &st);

  auto none = ffi_vesk_ffi_buffer_from_bytes(ForeignBytes{0, nullptr}, &st);
  EXPECT_EQ(none.len, 0u);
  EXPECT_NE(none.data, nullptr);  // an empty value still has data
  ffi_vesk_ffi_buffer_free(none, &st);

  const std::uint8_t four[] = {1, 2, 3, 4};
  auto buf = ffi_vesk_ffi_buffer_from_bytes(ForeignBytes{4, four}, &st);
  EXPECT_EQ(buf.capacity, 4u);
  // Reserve takes the old buffer over and may move its bytes, so the result must replace it. The
  // second argument counts bytes beyond the length: 4 + 10 gives the 14 checked below.
  buf = ffi_vesk_ffi_buffer_reserve(buf, 10, &st);
  EXPECT_EQ(buf.len, 4u);
  EXPECT_GE(buf.capacity, 14u);
  EXPECT_EQ(Bytes(buf.data, buf.data + 4), (Bytes{1, 2, 3, 4}));
  // With length 4 and capacity at least 14 there are 10 or more spare bytes, so asking for 2
  // leaves the data where it is. Both structs now name one block, and only one of them is freed.
  auto same = ffi_vesk_ffi_buffer_reserve(buf, 2, &st);  // room already there
  EXPECT_EQ(same.data, buf.data);
  ffi_vesk_ffi_buffer_free(same, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(Buffers, BrokenRulesFailWithCodeTwo) {
  const std::uint8_t one[] = {1};
  struct Case {
    const char* what;
    std::function<void(FfiCallStatus*)> call;
    std::string message;
  };
  // The fields of FfiBuffer are given as capacity, length, data, so {0, 2, nullptr} is capacity 0
  // and length 2.
  const Case cases[] = {
      {"negative foreign length",
       [&](FfiCallStatus* s) {
         ffi_vesk_ffi_buffer_from_bytes(ForeignBytes{-1, one}, s);
       },
       "foreign bytes have a negative length (-1)"},
      {"null foreign data",
       [](FfiCallStatus* s) {
         ffi_vesk_ffi_buffer_from_bytes(ForeignBytes{3, nullptr}, s);
       },
       "foreign bytes have a null data pointer but length 3"},
      {"free null with length",
       [](FfiCallStatus* s) {
         ffi_vesk_ffi_buffer_free(FfiBuffer{0, 2, nullptr}, s);
       },
       "buffer has a null data pointer but capacity 0 and length 2"},
      {"free len over capacity",
       [&](FfiCallStatus* s) {
         // The bytes live on the stack, so the length check has to refuse the buffer before its
         // memory is released.
         ffi_vesk_ffi_buffer_free(FfiBuffer{1, 2, const_cast<std::uint8_t*>(one)}, s);
       },
       "buffer length 2 is larger than its capacity 1"},
      {"reserve null with capacity",
       [](FfiCallStatus* s) {
         ffi_vesk_ffi_buffer_reserve(FfiBuffer{8, 0, nullptr}, 1, s);
       },
       "buffer has a null data pointer but capacity 8 and length 0"},
  };
  for (const auto& c : cases) {
    auto st = fresh();
    c.call(&st);
    EXPECT_EQ(failure(st), c.message) << c.what;
  }
}

TEST(Buffers, AnAllocationThatCannotBeMadeIsAFailureInsideTheCore) {
  auto st = fresh();
  // All bits set asks for 2^64 - 1 bytes. The failure must arrive as a status, not as an exception
  // crossing the C boundary.
  auto buf = ffi_vesk_ffi_buffer_alloc(~std::uint64_t{0}, &st);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(failure(st), "capacity overflow");
}

TEST(Buffers, CallableFromC) { EXPECT_EQ(vesk_ffi_c_round_trip(), 1); }

// The shared library loads on its own and exports the C functions and nothing of C++.
TEST(SharedLibrary, ExportsOnlyTheCInterface) {
  void* lib = dlopen(VESK_FFI_SHARED, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using FromBytes = FfiBuffer (*)(ForeignBytes, FfiCallStatus*);
  using Free = void (*)(FfiBuffer, FfiCallStatus*);
  auto from_bytes = reinterpret_cast<FromBytes>(dlsym(lib, "ffi_vesk_ffi_buffer_from_bytes"));
  auto free_buf = reinterpret_cast<Free>(dlsym(lib, "ffi_vesk_ffi_buffer_free"));
  ASSERT_NE(from_bytes, nullptr);
  ASSERT_NE(free_buf, nullptr);
  EXPECT_NE(dlsym(lib, "ffi_vesk_ffi_buffer_alloc"), nullptr);
  EXPECT_NE(dlsym(lib, "ffi_vesk_ffi_buffer_reserve"), nullptr);
  // Neither the facade's nor the core's C++ functions are visible.
  EXPECT_EQ(dlsym(lib, "_ZN4vesk3ffi8FfiError4fromERKNS_4core5error9CoreErrorE"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZNK4vesk4core5error9CoreError7messageEv"), nullptr);

  const std::uint8_t two[] = {7, 8};
  auto st = fresh();
  auto buf = from_bytes(ForeignBytes{2, two}, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.len), (Bytes{7, 8}));
  // The buffer goes back to the library copy that allocated it, and before that copy is closed.
  free_buf(buf, &st);
  EXPECT_EQ(st.code, 0);
  dlclose(lib);
}

}  // namespace
