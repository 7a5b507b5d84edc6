// Hands the whole run to RunDecryptor, whose result becomes the exit status.
int RunDecryptor();

int main() { return RunDecryptor(); }
