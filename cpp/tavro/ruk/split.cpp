#include "ruk.hpp"

namespace tavro::ruk {

void define_split(nb::module_ &) {}

}  // namespace tavro::ruk
