// The ID export run by the real binary inside throwaway roots (being written).
#include <gtest/gtest.h>
