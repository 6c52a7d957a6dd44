// A trivial Windows program: the real PE image that the signing test appends a payload to.
int main() { return 0; }
