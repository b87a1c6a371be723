// Carries the precompiled test-framework header that every test program reuses. It is a
// program so that it is compiled with the same position-independence flags as the tests.
int main() { return 0; }
