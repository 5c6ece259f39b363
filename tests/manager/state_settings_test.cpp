#include "manager_fixture.hpp"

namespace tirko::testing {
namespace {

TEST_F(ManagerTest, Placeholder) { make(); }

}  // namespace
}  // namespace tirko::testing
