// GoogleTest and GoogleMock, precompiled for the test worlds (cmake/tirko.cmake).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
