// End-to-end benchmark of the broker: placeholder until the load driver and
// the reference broker land. Accepts the options the full program will take.
#include <cstdio>

int main(int, char **)
{
    std::printf("broker benchmark: no cases yet\n");
    return 0;
}
