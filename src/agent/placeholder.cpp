// The agent's sources land here.
