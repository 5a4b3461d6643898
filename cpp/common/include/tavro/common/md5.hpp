// MD5 (RFC 1321) of bytes and of texts.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::common {

namespace nb = nanobind;

class Md5 {
public:
    Md5();
    void update(const void *data, size_t size);
    std::string hexdigest();  // 32 lower-case hexadecimal digits; ends the computation

private:
    void block(const unsigned char *p);
    uint32_t state_[4];
    uint64_t length_ = 0;
    unsigned char buffer_[64];
    size_t used_ = 0;
};

std::string md5_hex(const void *data, size_t size);

// `genearteMD5(text)`: the MD5 hex of `text.encode("utf-8")`. Anything but a text raises
// AttributeError, as the missing `encode` does in Python.
nb::str genearte_md5(nb::handle text);

}  // namespace tavro::common
