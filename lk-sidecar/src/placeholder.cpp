// Defines one global integer set to zero and nothing else.
int lk_sidecar_placeholder = 0;
