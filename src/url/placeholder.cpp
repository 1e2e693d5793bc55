// This library's sources land here.
