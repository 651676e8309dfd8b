// The viewer window's page after its first picture (boot.js starts that). Its render
// runs in slices, so that input on the picture is not held behind it.
import { StrictMode, startTransition } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './bridge.js';
import { applyBrandColour, parseBrand } from './brand.js';
import { setUpPage } from './page.js';
import ViewerPage from './pages/ViewerPage.jsx';

setUpPage();
const root = createRoot(document.getElementById('root'));
startTransition(() =>
  root.render(
    <StrictMode>
      <ViewerPage />
    </StrictMode>,
  ),
);
invoke('tn_brand')
  .catch(() => null)
  .then((brand) => applyBrandColour(parseBrand(brand)));
