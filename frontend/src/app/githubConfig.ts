// The GitHub OAuth application this build signs in with (the device flow needs only its
// public client identifier; there is no client secret). Empty until an application is
// registered for the build: the device sign-in is then unavailable and a pasted token is
// the way to connect.
export const GITHUB_OAUTH_CLIENT_ID = "";
