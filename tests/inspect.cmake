# The address check task with fakes in place of the resolver and registries.
hostedby_add_gtest(inspect_tests inspect/inspect_test.cpp)
