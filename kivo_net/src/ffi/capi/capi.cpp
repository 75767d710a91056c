// The C interface of libkivo_net. Its functions are added with the fetch
// stack and the websocket client.
