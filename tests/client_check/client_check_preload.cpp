// A library the client check tests preload into a peer: any code at all will do, what matters is
// where its file lies and who may write it.
extern "C" int clientCheckPreloaded() {
    return 1;
}
