#include <cstdio>

int main()
{
    std::printf("linkgauge\n");
    return 0;
}
