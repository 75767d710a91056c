// libkivo_net.so holds the exports of kivo_net/ffi (linked whole); the
// version script keeps everything else inside the library.
