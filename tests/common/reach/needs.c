/* Exits 0 only when the separately defined neededValue returns 7. */
int neededValue(void);
int main(void) { return neededValue() == 7 ? 0 : 1; }
