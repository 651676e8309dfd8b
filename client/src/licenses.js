// Generated at build time from the page's packages and the native libraries.
import list from 'virtual:licence-list';

export default list;
