// spdlog and the fmt it formats with, precompiled for every world (cmake/tirko.cmake).
#include <fmt/format.h>
#include <spdlog/spdlog.h>
