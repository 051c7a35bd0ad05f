#include <quorvex/client.hpp>
