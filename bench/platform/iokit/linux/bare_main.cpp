// The reference for vorn's start: a C++ program that does nothing.
int main() {
  return 0;
}
