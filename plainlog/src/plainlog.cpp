// The C interface of libplainlog. Its functions are added with the log
// writer.
