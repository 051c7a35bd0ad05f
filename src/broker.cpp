#include <quorvex/broker.hpp>
