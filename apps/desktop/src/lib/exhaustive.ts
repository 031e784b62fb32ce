// The end of a switch over a closed union: a member added to the union and
// left out of the switch no longer compiles here. At run time (a kind sent by
// a newer server) the caller's own fallback still applies.
export function unhandled(value: never): void {
  void value;
}
