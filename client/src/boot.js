// The page's first script. The viewer window's picture needs only its session and
// canvas, which start here; the rest of the page (React and its screens) follows.
import './index.css';
import { routeOf } from './route.js';
import { startEarly } from './viewer/early.js';

if (routeOf(window.location.hash) === 'viewer') {
  import('./viewer.jsx');
  startEarly();
} else {
  import('./main.jsx');
}
